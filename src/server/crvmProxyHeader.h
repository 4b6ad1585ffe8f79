// The PROXY protocol header (versions 1 and 2) that a load balancer such as
// HAProxy sends ahead of a relayed connection to name the real client.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corv {

enum class TcorvProxyStatus {
  NeedMore,  // every byte so far may begin a header; wait for more
  Invalid,   // the bytes are no header: drop the connection
  Done       // a whole header: Consumed bytes belong to it
};

// What a whole header says. With Relayed false (v1 UNKNOWN, v2 LOCAL, v2
// over UNSPEC or a family not kept here) the connection's own endpoints
// stand; otherwise SourceIP/SourcePort name the client.
struct TcorvProxyHeader {
  TcorvProxyStatus Status = TcorvProxyStatus::NeedMore;
  int Version = 0;            // 1 or 2 once Done
  std::size_t Consumed = 0;   // header bytes, once Done
  bool Relayed = false;
  bool Local = false;         // v2 LOCAL: the proxy's own connection (health check)
  std::string SourceIP;       // canonical text ("192.0.2.1", "2001:db8::1")
  int SourcePort = 0;
  std::string DestinationIP;
  int DestinationPort = 0;
  std::string Error;          // why Invalid, for the log
};

// The longest version 1 line, CR LF included.
constexpr std::size_t kProxyV1MaxLength = 107;
// The fixed part of a version 2 header; its length field counts the rest.
constexpr std::size_t kProxyV2FixedLength = 16;

// Reads the header at the start of Bytes (all bytes received so far on the
// connection). Pure: no state between calls; call again with more bytes
// after NeedMore. Bytes after the header are not looked at.
TcorvProxyHeader ParseProxyHeader(std::string_view Bytes);

}  // namespace corv
