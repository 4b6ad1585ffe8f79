// Settings records shared by the suite's servers: the addresses a server
// listens on and the peer of one connection.
#pragma once

#include <string>
#include <vector>

namespace corv {

// One address to listen on.
struct TcorvBinding {
  int Port = 0;
  std::string IP;  // IPv4 or IPv6 text, as configured ("0.0.0.0")

  void Assign(const TcorvBinding& Source) {
    IP = Source.IP;
    Port = Source.Port;
  }
  bool operator==(const TcorvBinding&) const = default;
};

// Ordered collection of bindings; positions are 0-based in insertion order.
class TcorvBindings {
 public:
  // Appends a binding with an empty IP and port 0 and returns it for filling.
  // The reference stays valid until the next Add, Clear or Assign.
  TcorvBinding& Add() { return FItems.emplace_back(); }
  TcorvBinding& Items(int Index) { return FItems.at(static_cast<std::size_t>(Index)); }
  const TcorvBinding& Items(int Index) const { return FItems.at(static_cast<std::size_t>(Index)); }
  int Count() const { return static_cast<int>(FItems.size()); }
  void Clear() { FItems.clear(); }
  void Assign(const TcorvBindings& Source) { FItems = Source.FItems; }
  bool operator==(const TcorvBindings&) const = default;

 private:
  std::vector<TcorvBinding> FItems;
};

// What is known of the peer of one connection.
struct TcorvConnection {
  int RemotePort = 0;
  std::string RemoteHost;  // RemoteIP: no reverse look-up is made
  std::string RemoteIP;
};

}  // namespace corv
