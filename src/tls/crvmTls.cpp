#include "tls/crvmTls.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace corv {

namespace {

// Names the sessions of our cache, so that a session is resumed only by the
// kind of server that made it.
constexpr unsigned char kSessionIdContext[] = "corvaneMail";

// TLS 1.2: forward secrecy and authenticated encryption only (TLS 1.3's
// suites are all of that kind).
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The index under which a context keeps its TcorvTlsContext (for the ticket
// callback).
int ContextIndex() {
  static const int index = ::SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's reason for the last failure on this thread (and empties its
// queue): the reason text of the queue's first entry, which is the cause
// (later ones only say which layer passed it up), else Fallback.
std::string OpenSslReason(const std::string& Fallback) {
  const unsigned long last = ::ERR_get_error();
  while (::ERR_get_error() != 0) {
  }
  if (last == 0) return Fallback;
  if (ERR_SYSTEM_ERROR(last)) {
    char buf[256];
    return ::strerror_r(static_cast<int>(ERR_GET_REASON(last)), buf, sizeof buf);
  }
  const char* reason = ::ERR_reason_error_string(last);
  if (reason != nullptr) return reason;
  char text[256];
  ::ERR_error_string_n(last, text, sizeof text);
  return text;
}

// Empties this thread's OpenSSL error queue before a call whose failure is
// read from it (SSL_get_error), when something left an entry there. Looking
// is cheaper than clearing all of the queue's slots before every record.
void ClearErrorQueue() {
  if (::ERR_peek_error() != 0) ::ERR_clear_error();
}

int MillisecondsLeft(std::chrono::steady_clock::time_point Deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void TlsThreadEnd() { ::OPENSSL_thread_stop(); }

void TlsClearThreadErrors() { ClearErrorQueue(); }

// ---------------------------------------------------------------------------
// TcorvTlsContext

TcorvTlsContext::TcorvTlsContext() : FTicketCipher(::EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)) {
  ::ERR_clear_error();  // a failed fetch is made good per ticket
}

TcorvTlsContext::~TcorvTlsContext() {
  {
    TLockGuard guard(FLock);
    ::SSL_CTX_free(FContext);
  }
  ::EVP_CIPHER_free(FTicketCipher);
}

namespace {

// A server context with everything but the certificate and key: TLS 1.2
// and 1.3, security level 2, the server's preference, tickets and a cache.
SSL_CTX* NewServerContext(std::string& Error) {
  ::ERR_clear_error();
  SSL_CTX* context = ::SSL_CTX_new(::TLS_server_method());
  if (context == nullptr) {
    Error = "Cannot make a TLS context: " + OpenSslReason("out of memory");
    return nullptr;
  }
  bool ok = ::SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
            ::SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) == 1;
  ::SSL_CTX_set_security_level(context, 2);
  ok = ok && ::SSL_CTX_set_cipher_list(context, kTls12Ciphers) == 1;
  ::SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  // Idle connections give their read and write buffers back; large writes go
  // out record by record as the socket takes them.
  ::SSL_CTX_set_mode(context,
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record's header and body come in with one read, and records the
  // client sent together with one read in all, rather than two reads each.
  ::SSL_CTX_set_read_ahead(context, 1);
  ::SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  ok = ok && ::SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof kSessionIdContext - 1) == 1;
  // A mail client keeps one connection at a time: one ticket is enough.
  ok = ok && ::SSL_CTX_set_num_tickets(context, 1) == 1;
  if (!ok) {
    Error = "Cannot set up a TLS context: " + OpenSslReason("unknown error");
    ::SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

// A key in memory is never asked a passphrase for: an encrypted one fails.
int NoPassphrase(char*, int, int, void*) { return 0; }

// What SSL_CTX_use_certificate_chain_file does, from PEM bytes: the first
// certificate is the server's, the ones after it its chain.
bool UseCertificateChain(SSL_CTX* Context, std::string_view Pem) {
  BIO* bio = ::BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size()));
  if (bio == nullptr) return false;
  X509* certificate = ::PEM_read_bio_X509_AUX(bio, nullptr, &NoPassphrase, nullptr);
  bool ok = certificate != nullptr && ::SSL_CTX_use_certificate(Context, certificate) == 1 &&
            ::SSL_CTX_clear_chain_certs(Context) == 1;
  ::X509_free(certificate);
  while (ok) {
    X509* authority = ::PEM_read_bio_X509(bio, nullptr, &NoPassphrase, nullptr);
    if (authority == nullptr) {
      // The end of the bytes shows as "no start line"; anything else is a fault.
      const unsigned long last = ::ERR_peek_last_error();
      if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ::ERR_clear_error();
      } else {
        ok = false;
      }
      break;
    }
    if (::SSL_CTX_add0_chain_cert(Context, authority) != 1) {
      ::X509_free(authority);
      ok = false;
    }
  }
  ::BIO_free(bio);
  return ok;
}

bool UsePrivateKey(SSL_CTX* Context, std::string_view Pem) {
  BIO* bio = ::BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size()));
  if (bio == nullptr) return false;
  EVP_PKEY* key = ::PEM_read_bio_PrivateKey(bio, nullptr, &NoPassphrase, nullptr);
  ::BIO_free(bio);
  const bool ok = key != nullptr && ::SSL_CTX_use_PrivateKey(Context, key) == 1;
  ::EVP_PKEY_free(key);
  return ok;
}

}  // namespace

SSL_CTX* TcorvTlsContext::NewContext(std::string& Error) {
  SSL_CTX* context = NewServerContext(Error);
  if (context == nullptr) return nullptr;
  // Session tickets are sealed with keys of our own that rotate (see
  // TicketKey), not with the one OpenSSL would keep for the context's life.
  // They belong to this object, so a context loaded anew keeps them.
  if (::SSL_CTX_set_ex_data(context, ContextIndex(), this) != 1 ||
      ::SSL_CTX_set_tlsext_ticket_key_evp_cb(context, &TcorvTlsContext::TicketCallback) != 1) {
    Error = "Cannot set up a TLS context: " + OpenSslReason("unknown error");
    ::SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

bool TcorvTlsContext::Load(const std::string& CertificateFile, const std::string& KeyFile, std::string& Error) {
  SSL_CTX* context = NewContext(Error);
  if (context == nullptr) return false;
  if (::SSL_CTX_use_certificate_chain_file(context, CertificateFile.c_str()) != 1) {
    Error = "Cannot load the TLS certificate " + CertificateFile + ": " + OpenSslReason("unknown error");
    ::SSL_CTX_free(context);
    return false;
  }
  const std::string& keyFile = KeyFile.empty() ? CertificateFile : KeyFile;
  if (::SSL_CTX_use_PrivateKey_file(context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      ::SSL_CTX_check_private_key(context) != 1) {
    Error = "Cannot load the TLS key " + keyFile + ": " + OpenSslReason("unknown error");
    ::SSL_CTX_free(context);
    return false;
  }
  Install(context);
  Error.clear();
  return true;
}

bool TcorvTlsContext::LoadPem(std::string_view Certificate, std::string_view Key, const std::string& CertificateName,
                              const std::string& KeyName, std::string& Error) {
  SSL_CTX* context = NewContext(Error);
  if (context == nullptr) return false;
  if (!UseCertificateChain(context, Certificate)) {
    Error = "Cannot load the TLS certificate " + CertificateName + ": " + OpenSslReason("unknown error");
    ::SSL_CTX_free(context);
    return false;
  }
  if (!UsePrivateKey(context, Key) || ::SSL_CTX_check_private_key(context) != 1) {
    Error = "Cannot load the TLS key " + KeyName + ": " + OpenSslReason("unknown error");
    ::SSL_CTX_free(context);
    return false;
  }
  Install(context);
  Error.clear();
  return true;
}

void TcorvTlsContext::Install(SSL_CTX* Context) {
  SSL_CTX* old = nullptr;
  {
    TLockGuard guard(FLock);
    old = FContext;
    FContext = Context;
  }
  ::SSL_CTX_free(old);  // sessions made with it keep it alive
}

bool TcorvTlsContext::Loaded() const {
  TLockGuard guard(FLock);
  return FContext != nullptr;
}

std::unique_ptr<TcorvTlsStream> TcorvTlsContext::NewServerStream(TcorvBlockSocket& Socket) {
  SSL* ssl = nullptr;
  {
    TLockGuard guard(FLock);
    if (FContext == nullptr) return nullptr;
    ssl = ::SSL_new(FContext);  // takes its own reference on the context
  }
  if (ssl == nullptr) return nullptr;
  if (::SSL_set_fd(ssl, Socket.Handle()) != 1 || !Socket.SetNonBlocking(true)) {
    ::SSL_free(ssl);
    return nullptr;
  }
  return std::unique_ptr<TcorvTlsStream>(new TcorvTlsStream(ssl, Socket));
}

std::int64_t TcorvTlsContext::Now() const { return WallClock != nullptr ? WallClock() : std::time(nullptr); }

bool TcorvTlsContext::TicketKey(bool Encrypt, const unsigned char* Name, TTicketKey& Key) {
  TLockGuard guard(FLock);
  const std::int64_t now = Now();
  // A key seals new tickets for one period, then opens them for one more.
  if (!FKeys[0].Valid || now - FKeys[0].Made >= kTicketKeyPeriod || now < FKeys[0].Made) {
    TTicketKey fresh;
    if (::RAND_bytes(fresh.Name, sizeof fresh.Name) != 1 || ::RAND_bytes(fresh.Aes, sizeof fresh.Aes) != 1 ||
        ::RAND_bytes(fresh.Hmac, sizeof fresh.Hmac) != 1) {
      return false;
    }
    fresh.Made = now;
    fresh.Valid = true;
    FKeys[1] = FKeys[0];
    FKeys[0] = fresh;
  }
  if (Encrypt) {
    Key = FKeys[0];
    return true;
  }
  for (const TTicketKey& key : FKeys) {
    if (key.Valid && now - key.Made < 2 * kTicketKeyPeriod && CRYPTO_memcmp(key.Name, Name, sizeof key.Name) == 0) {
      Key = key;
      Key.Valid = &key == &FKeys[0];  // tells the caller whether it is the sealing key
      return true;
    }
  }
  return false;
}

int TcorvTlsContext::TicketCallback(SSL* Ssl, unsigned char* Name, unsigned char* Iv, EVP_CIPHER_CTX* Cipher,
                                    EVP_MAC_CTX* Mac, int Encrypt) {
  auto* self = static_cast<TcorvTlsContext*>(::SSL_CTX_get_ex_data(::SSL_get_SSL_CTX(Ssl), ContextIndex()));
  if (self == nullptr) return -1;
  TTicketKey key;
  if (!self->TicketKey(Encrypt == 1, Name, key)) return Encrypt == 1 ? -1 : 0;  // 0: a full handshake
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.Hmac, sizeof key.Hmac),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  const EVP_CIPHER* cipher = self->FTicketCipher != nullptr ? self->FTicketCipher : ::EVP_aes_256_cbc();
  int result = 1;
  if (Encrypt == 1) {
    std::memcpy(Name, key.Name, sizeof key.Name);
    if (::RAND_bytes(Iv, EVP_MAX_IV_LENGTH) != 1 ||
        ::EVP_EncryptInit_ex(Cipher, cipher, nullptr, key.Aes, Iv) != 1 ||
        ::EVP_MAC_CTX_set_params(Mac, params) != 1) {
      result = -1;
    }
  } else if (::EVP_DecryptInit_ex(Cipher, cipher, nullptr, key.Aes, Iv) != 1 ||
             ::EVP_MAC_CTX_set_params(Mac, params) != 1) {
    result = -1;
  } else if (!key.Valid) {
    result = 2;  // opened with the previous key: the client gets a ticket of the current one
  }
  OPENSSL_cleanse(&key, sizeof key);
  return result;
}

// ---------------------------------------------------------------------------
// TcorvTlsStream

TcorvTlsStream::TcorvTlsStream(SSL* Ssl, TcorvBlockSocket& Socket) : FSsl(Ssl), FSocket(Socket) {
  ::SSL_set_accept_state(FSsl);
}

TcorvTlsStream::~TcorvTlsStream() {
  ::SSL_free(FSsl);
  // The thread may serve another connection next: nothing of this one stays
  // in its error queue.
  ClearErrorQueue();
}

bool TcorvTlsStream::Wait(bool Write, int Timeout, const char* What) {
  for (;;) {
    if (!FSocket.HasHandle()) {
      SetError(ENOTCONN, std::string(What) + ": socket closed");
      return false;
    }
    const int rc = FSocket.WaitReady(Write, Timeout);
    if (rc > 0) return true;
    if (rc == 0) {
      SetError(kSocketTimedOut, std::string(What) + (Write ? ": peer took no data in time" : ": timed out"));
    } else {
      SetError(FSocket.LastError(), FSocket.LastErrorDesc());
    }
    return false;
  }
}

bool TcorvTlsStream::Retry(int Rc, const char* What, bool* Write) {
  const int code = ::SSL_get_error(FSsl, Rc);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    *Write = code == SSL_ERROR_WANT_WRITE;
    return true;
  }
  FBroken = code != SSL_ERROR_ZERO_RETURN;
  if (code == SSL_ERROR_ZERO_RETURN) {
    SetError(kSocketConnReset, std::string(What) + ": connection closed by peer");
  } else if (code == SSL_ERROR_SYSCALL) {
    const int error = errno;
    ::ERR_clear_error();
    if (error == 0 || error == ECONNRESET || error == EPIPE) {
      SetError(kSocketConnReset, std::string(What) + ": connection closed by peer");
    } else {
      char buf[256];
      SetError(error, std::string(What) + ": " + ::strerror_r(error, buf, sizeof buf));
    }
  } else {
    // A protocol failure: the peer cannot be talked to any more.
    SetError(kSocketConnReset, std::string(What) + ": " + OpenSslReason("TLS error"));
  }
  return false;
}

bool TcorvTlsStream::Handshake(int Timeout) {
  ClearError();
  // One deadline for the whole handshake: a client that trickles its hello
  // byte by byte gets no more time than one that says nothing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (;;) {
    ClearErrorQueue();
    errno = 0;
    const int rc = ::SSL_do_handshake(FSsl);
    if (rc == 1) {
      FEstablished = true;
      return true;
    }
    bool write = false;
    if (!Retry(rc, "TLS handshake", &write)) return false;
    if (!Wait(write, Timeout < 0 ? -1 : MillisecondsLeft(deadline), "TLS handshake")) return false;
  }
}

std::size_t TcorvTlsStream::Receive(char* Buffer, std::size_t Size, int Timeout) {
  ClearError();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
  for (;;) {
    if (!FSocket.HasHandle()) {
      SetError(ENOTCONN, "receive: socket closed");
      return 0;
    }
    ClearErrorQueue();
    errno = 0;
    std::size_t got = 0;
    const int rc = ::SSL_read_ex(FSsl, Buffer, Size, &got);
    if (rc == 1) return got;
    bool write = false;
    if (!Retry(rc, "receive", &write)) return 0;
    const int wait = write ? (FSocket.SendTimeout() > 0 ? FSocket.SendTimeout() : -1)
                           : (Timeout < 0 ? -1 : MillisecondsLeft(deadline));
    if (!Wait(write, wait, "receive")) return 0;
  }
}

bool TcorvTlsStream::Send(std::string_view Data) {
  ClearError();
  const int timeout = FSocket.SendTimeout() > 0 ? FSocket.SendTimeout() : -1;
  while (!Data.empty()) {
    if (!FSocket.HasHandle()) {
      SetError(ENOTCONN, "send: socket closed");
      return false;
    }
    ClearErrorQueue();
    errno = 0;
    std::size_t sent = 0;
    const int rc = ::SSL_write_ex(FSsl, Data.data(), Data.size(), &sent);
    if (rc == 1) {
      Data.remove_prefix(sent);
      continue;
    }
    bool write = false;
    if (!Retry(rc, "send", &write)) return false;
    if (!Wait(write, timeout, "send")) return false;
  }
  return true;
}

void TcorvTlsStream::Shutdown() {
  if (!FEstablished || FBroken || !FSocket.HasHandle()) return;
  ::ERR_clear_error();
  (void)::SSL_shutdown(FSsl);  // close_notify goes out if the socket takes it; no wait for the peer's
  ::ERR_clear_error();
}

std::string TcorvTlsStream::Protocol() const { return FEstablished ? ::SSL_get_version(FSsl) : std::string(); }

std::string TcorvTlsStream::Cipher() const {
  const char* name = FEstablished ? ::SSL_get_cipher_name(FSsl) : nullptr;
  return name != nullptr ? std::string(name) : std::string();
}

bool TcorvTlsStream::Resumed() const { return FEstablished && ::SSL_session_reused(FSsl) == 1; }

}  // namespace corv
