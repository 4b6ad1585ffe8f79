// The client side of POP3, for reading a mailbox off a live server of any
// make: it logs in with USER and PASS, reads UIDL and LIST and retrieves
// messages. It never deletes anything. TLS (implicit or after STLS) is
// OpenSSL's, and the server's certificate is always verified: against
// CaFile when given, else the system's store, and for the host name dialled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace corv {

enum class TcrvmPop3Security : std::uint8_t { None, Tls, StartTls };

struct TcrvmPop3ClientOptions {
  std::string Host;
  int Port = 110;
  TcrvmPop3Security Security = TcrvmPop3Security::None;
  std::string CaFile;      // empty: the system's trusted certificates
  int TimeoutMs = 120000;  // for the connection and every wait for the server
};

// One message of the server's mailbox.
struct TcrvmPop3Listing {
  unsigned Number = 0;
  std::string Uidl;
  std::uint64_t Size = 0;  // as LIST reported it
};

// One connection to a POP3 server. Errors name the server and what it said,
// never the password. Not thread safe: one owner.
class TcrvmPop3Client {
 public:
  TcrvmPop3Client();
  ~TcrvmPop3Client();
  TcrvmPop3Client(const TcrvmPop3Client&) = delete;
  TcrvmPop3Client& operator=(const TcrvmPop3Client&) = delete;

  // Connects, reads the greeting and sets up TLS as Options asks.
  bool Connect(const TcrvmPop3ClientOptions& Options, std::string& Error);
  bool Login(const std::string& User, const std::string& Password, std::string& Error);
  // The mailbox: UIDL joined with LIST by message number, in that order.
  bool ListMessages(std::vector<TcrvmPop3Listing>& Messages, std::string& Error);
  // Message Number as RETR sends it, dot-unstuffed, every line ended with CR
  // LF, in Message as far as its first Limit octets go; Octets counts it all.
  bool Retrieve(unsigned Number, std::uint64_t Limit, std::string& Message, std::uint64_t& Octets,
                std::string& Error);
  // Sends QUIT (nothing is marked deleted, so nothing goes) and closes.
  void Quit();

 private:
  bool StartTls(std::string& Error);
  bool SendLine(const std::string& Line, std::string& Error);
  bool ReadLine(std::string& Line, std::string& Error);
  // One-line command; true for "+OK", Reply holds the whole line.
  bool Command(const std::string& Line, std::string& Reply, std::string& Error, const char* Shown = nullptr);
  bool ReadMore(std::string& Error);
  void Close();

  TcrvmPop3ClientOptions FOptions;
  int FFd = -1;
  ssl_ctx_st* FContext = nullptr;
  ssl_st* FSsl = nullptr;
  std::string FInput;
  std::size_t FInputPos = 0;
};

// Splits one line of an answer to UIDL ("<n> <uidl>") or LIST ("<n> <size>").
bool ParseScanLine(const std::string& Line, unsigned& Number, std::string& Value);

}  // namespace corv
