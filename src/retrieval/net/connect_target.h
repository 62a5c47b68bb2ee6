#pragma once
// What a connector needs to know of a request URI.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sq::net {

// The port a connection goes to when the URI names none: 443 for https,
// else 80. (The URL parser's own table of special schemes decides which
// ports it leaves out of a serialization; for http and https it agrees.)
constexpr std::uint16_t default_port(std::string_view scheme) {
  return scheme == "https" ? 443 : 80;
}

struct ConnectTarget {
  std::string scheme;                 // empty: the URI has no scheme
  std::string host;                   // as the URI gives it (IPv6 in brackets); empty: no host
  std::optional<std::uint16_t> port;  // explicit port only
};

}  // namespace sq::net
