#pragma once
// The WHATWG URL record: parse (with an optional base), serialize, component
// getters and the one-line debug rendering of failure reports.
//
// API CONTRACT (implemented in url.cpp). Other layers rely on exactly these
// declarations; more may be added.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace sq::url {

// Why a URL text did not parse. A failure record (debug: the variant name,
// e.g. "RelativeUrlWithoutBase", "InvalidPort", "EmptyHost").
class UrlError;

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6 };

class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  const std::string& href() const;        // the serialization
  std::string_view scheme() const;        // without ':'
  bool cannot_be_a_base() const;          // opaque path
  std::string_view username() const;      // "" when none
  std::optional<std::string_view> password() const;
  HostKind host_kind() const;             // opaque hosts count as Domain
  std::optional<std::string_view> host_str() const;  // as in href (IPv6 in brackets)
  std::optional<std::uint16_t> port() const;          // explicit non-default port only
  std::optional<std::uint16_t> port_or_known_default() const;
  std::string_view path() const;          // serialized path (or opaque path)
  std::optional<std::string_view> query() const;     // without '?'
  std::optional<std::string_view> fragment() const;  // without '#'
  std::array<std::uint8_t, 4> ipv4() const;          // valid when host_kind() == Ipv4
  std::array<std::uint8_t, 16> ipv6() const;         // valid when host_kind() == Ipv6

  // For referer and redirects.
  void clear_credentials();
  void clear_fragment();

  // "Url { scheme: ..., cannot_be_a_base: ..., username: ..., password: ..., host: ...,
  //        port: ..., path: ..., query: ..., fragment: ... }"
  void debug(DebugWriter& w) const;
};

}  // namespace sq::url
