#pragma once
// What a connector needs to know of a request URI.

#include <cstdint>
#include <optional>
#include <string>

namespace sq::net {

struct ConnectTarget {
  std::string scheme;                 // empty: the URI has no scheme
  std::string host;                   // as the URI gives it (IPv6 in brackets); empty: no host
  std::optional<std::uint16_t> port;  // explicit port only
};

}  // namespace sq::net
