// PROXY protocol headers as a load balancer sends them, built byte by byte
// for the parser's tests and the server's.
#pragma once

#include <initializer_list>
#include <string>

namespace corv::test {

// The 12 bytes every v2 header starts with.
inline const std::string kProxyV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);

// A v2 header: signature, version/command byte, family byte, then Body with its length.
inline std::string ProxyV2(unsigned char VerCmd, unsigned char Family, const std::string& Body) {
  std::string h = kProxyV2Sig;
  h += static_cast<char>(VerCmd);
  h += static_cast<char>(Family);
  h += static_cast<char>(Body.size() >> 8);
  h += static_cast<char>(Body.size() & 0xFF);
  return h + Body;
}

// Raw bytes written as numbers (addresses, ports, TLVs).
inline std::string Bytes(std::initializer_list<int> Values) {
  std::string s;
  for (int v : Values) s += static_cast<char>(v);
  return s;
}

}  // namespace corv::test
