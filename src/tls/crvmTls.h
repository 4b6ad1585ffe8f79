// TLS over a connection's socket, with OpenSSL 3: the server's context (its
// certificate and key, protocol bounds, session cache and tickets) and the
// stream of one TLS session. Generic: any listener of the process may use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/crvmSync.h"
#include "platform/crvmSocket.h"
#include "platform/crvmStream.h"

// OpenSSL's types, so that users of this header need not include OpenSSL.
struct ssl_st;
struct ssl_ctx_st;
struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct evp_mac_ctx_st;

namespace corv {

class TcorvTlsStream;

// Frees what OpenSSL keeps for the calling thread. A thread that may have
// used TLS calls it last, before it tells anyone it has ended; otherwise
// OpenSSL frees it after the thread's own end, unordered with a process
// exit that is tearing OpenSSL down.
void TlsThreadEnd();
// Empties the calling thread's OpenSSL error queue. A thread that serves one
// connection after another calls it between them, so that nothing one left
// there is taken for the next one's error.
void TlsClearThreadErrors();

// The server side of TLS: one certificate chain and key at a time, TLS 1.2
// and 1.3 only (TLS 1.2 with ECDHE and AEAD suites only) at security level 2
// with the server's preference, session tickets and a session cache for
// resumption. Tickets are sealed with a key made for kTicketKeyPeriod, which
// then opens the tickets it sealed for one period more: no ticket key lives
// longer than two periods, and none outlives the process.
//
// Threads: every method may be called from any thread. A successful Load
// swaps in a new OpenSSL context; sessions made before keep the one they were
// made with (OpenSSL counts its references), new ones take the new one.
class TcorvTlsContext {
 public:
  TcorvTlsContext();
  ~TcorvTlsContext();
  TcorvTlsContext(const TcorvTlsContext&) = delete;
  TcorvTlsContext& operator=(const TcorvTlsContext&) = delete;

  // Reads the certificate (PEM: the server's certificate, then its chain)
  // and the private key (PEM; KeyFile may be the certificate's own file) and
  // makes them the pair of new sessions. False when either does not load or
  // they do not match: the pair in use stays, and Error names the file and
  // OpenSSL's reason.
  bool Load(const std::string& CertificateFile, const std::string& KeyFile, std::string& Error) EXCLUDES(FLock);
  // As Load, from the bytes of both files (read by a process that may read
  // them); CertificateName and KeyName name them in Error. A key that asks
  // for a passphrase does not load. The caller wipes Key afterwards.
  bool LoadPem(std::string_view Certificate, std::string_view Key, const std::string& CertificateName,
               const std::string& KeyName, std::string& Error) EXCLUDES(FLock);
  // True once a pair has been loaded.
  bool Loaded() const EXCLUDES(FLock);
  // A TLS session for the server end of Socket's connection, with the pair
  // loaded now; nullptr when none is loaded or OpenSSL has no memory. The
  // socket is borrowed and must outlive the stream. Nothing is sent before
  // TcorvTlsStream::Handshake.
  std::unique_ptr<TcorvTlsStream> NewServerStream(TcorvBlockSocket& Socket) EXCLUDES(FLock);

  // How long a ticket key seals new tickets: twelve hours, so that every
  // key is gone within a day.
  static constexpr std::int64_t kTicketKeyPeriod = 12 * 60 * 60;
  // The clock (seconds since the epoch) the ticket keys age by; nullptr for
  // the system's. Set before the first handshake; tests move it on.
  std::int64_t (*WallClock)() = nullptr;

 private:
  // A server context with everything but the certificate and key, its
  // tickets sealed by this object's keys; nullptr with Error set.
  ssl_ctx_st* NewContext(std::string& Error);
  // Makes Context (whose reference it takes) the one of new sessions.
  void Install(ssl_ctx_st* Context) EXCLUDES(FLock);
  struct TTicketKey {
    unsigned char Name[16] = {};
    unsigned char Aes[32] = {};
    unsigned char Hmac[32] = {};
    std::int64_t Made = 0;
    bool Valid = false;
  };
  std::int64_t Now() const;
  // The key to seal a new ticket with (Encrypt), rotated when due, or the
  // one named Name that may still open one. False when there is none.
  bool TicketKey(bool Encrypt, const unsigned char* Name, TTicketKey& Key) EXCLUDES(FLock);
  // OpenSSL's ticket key callback (SSL_CTX_set_tlsext_ticket_key_evp_cb).
  static int TicketCallback(ssl_st* Ssl, unsigned char* Name, unsigned char* Iv, evp_cipher_ctx_st* Cipher,
                            evp_mac_ctx_st* Mac, int Encrypt);

  // The cipher that seals tickets, fetched once rather than per ticket;
  // nullptr when the fetch failed (each ticket then fetches it).
  evp_cipher_st* FTicketCipher = nullptr;
  mutable TCriticalSection FLock;
  ssl_ctx_st* FContext GUARDED_BY(FLock) = nullptr;  // owns one reference
  TTicketKey FKeys[2] GUARDED_BY(FLock);  // the sealing key, then the one before
};

// One TLS session over a connected socket, server side. The socket becomes
// non-blocking: the stream waits with poll, the receive time-out passed to
// each call and the socket's send time-out bounding every wait. Another
// thread wakes a blocked call by aborting the socket (shutdown), never by
// touching the session.
//
// Threads: the thread that owns the socket does all the I/O.
class TcorvTlsStream : public TcorvStream {
 public:
  ~TcorvTlsStream() override;

  // The server's handshake: true once it is done; false when the client sent
  // something else than TLS, offered nothing we accept (TLS 1.0 or 1.1 only),
  // went away, or left a wait unanswered for Timeout milliseconds
  // (LastError then kSocketTimedOut). The connection cannot go on after a failure.
  bool Handshake(int Timeout);

  std::size_t Receive(char* Buffer, std::size_t Size, int Timeout) override;
  bool Send(std::string_view Data) override;
  // Sends close_notify without waiting for the peer's.
  void Shutdown() override;
  bool Secure() const override { return FEstablished; }
  std::string Protocol() const override;
  std::string Cipher() const override;
  // True when the handshake resumed an earlier session.
  bool Resumed() const;

 private:
  friend class TcorvTlsContext;
  TcorvTlsStream(ssl_st* Ssl, TcorvBlockSocket& Socket);

  // Waits until the socket is readable (Write false) or writable, for at most
  // Timeout milliseconds (negative: no limit). False with LastError set when
  // the wait ran out or failed, or the socket was aborted.
  bool Wait(bool Write, int Timeout, const char* What);
  // Turns a failed OpenSSL call (its result Rc) into LastError. True when
  // the call only has to wait for the socket (*Write tells which way).
  bool Retry(int Rc, const char* What, bool* Write);

  ssl_st* FSsl;                // owned
  TcorvBlockSocket& FSocket;   // not owned
  bool FEstablished = false;
  bool FBroken = false;        // a fatal error happened: no close_notify
};

}  // namespace corv
