#pragma once
// The WHATWG URL record: parse (with an optional base), serialize, component
// getters and the one-line debug rendering of failure reports.
//
// A Url keeps its serialization and the offsets of the components inside it,
// so every getter is a view into href() and copying a Url is one string copy.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "retrieval/url/scheme.h"

namespace sq::url {

// Why a URL text did not parse. A failure record (debug: the variant name,
// e.g. "RelativeUrlWithoutBase", "InvalidPort", "EmptyHost").
class UrlError final : public Failure {
 public:
  enum class Kind : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    Overflow,
  };

  explicit UrlError(Kind kind) : kind_(kind) {}

  Kind kind() const { return kind_; }
  // The variant name, as the debug rendering shows it.
  std::string_view name() const;

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

  bool operator==(const UrlError& o) const { return kind_ == o.kind_; }

 private:
  Kind kind_;
};

enum class HostKind : std::uint8_t { None, Domain, Ipv4, Ipv6 };

class Url {
 public:
  static std::expected<Url, UrlError> parse(std::string_view input);
  static std::expected<Url, UrlError> parse(std::string_view input, const Url& base);

  const std::string& href() const { return href_; }  // the serialization
  std::string_view scheme() const;                   // without ':'
  SchemeType scheme_type() const { return static_cast<SchemeType>(scheme_type_); }
  bool cannot_be_a_base() const;                     // opaque path
  std::string_view username() const;                 // "" when none
  std::optional<std::string_view> password() const;  // None when empty
  HostKind host_kind() const { return host_kind_; }  // opaque hosts count as Domain
  std::optional<std::string_view> host_str() const;  // as in href (IPv6 in brackets)
  std::optional<std::uint16_t> port() const;         // explicit non-default port only
  std::optional<std::uint16_t> port_or_known_default() const;
  // The host, then ':' and the port if there is one ("" when there is no
  // host): the `host` field's value and the authority of an absolute-form
  // target.
  std::string_view host_and_port() const;
  std::string_view path() const;                     // serialized path (or opaque path)
  std::optional<std::string_view> query() const;     // without '?'
  std::optional<std::string_view> fragment() const;  // without '#'
  std::array<std::uint8_t, 4> ipv4() const;          // valid when host_kind() == Ipv4
  std::array<std::uint8_t, 16> ipv6() const;         // valid when host_kind() == Ipv6

  // One of the schemes with an authority and a known shape: ftp, file, http,
  // https, ws, wss.
  bool is_special() const;
  // The origin-form request target: the path, then '?' and the query if any.
  std::string_view path_and_query() const;

  // For referer and redirects.
  void clear_credentials();
  void clear_fragment();

  // "Url { scheme: ..., cannot_be_a_base: ..., username: ..., password: ..., host: ...,
  //        port: ..., path: ..., query: ..., fragment: ... }"
  void debug(DebugWriter& w) const;

  bool operator==(const Url& o) const { return href_ == o.href_; }

  // Offsets into href_; kNone marks an absent query or fragment.
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // Port value meaning "no port".
  static constexpr std::uint32_t kNoPort = 0x10000;

 private:
  friend class Parser;

  std::string href_;
  std::uint32_t scheme_end_ = 0;          // index of the ':' after the scheme
  std::uint32_t username_end_ = 0;        // username is [scheme_end_ + 3, username_end_)
  std::uint32_t host_start_ = 0;          // after '@' when there are credentials
  std::uint32_t host_end_ = 0;            // ':' port follows when port_ is set
  std::uint32_t path_start_ = 0;          // after a "/." that guards a "//" path
  std::uint32_t query_start_ = kNone;     // index of '?'
  std::uint32_t fragment_start_ = kNone;  // index of '#'
  std::uint32_t port_ = kNoPort;
  HostKind host_kind_ = HostKind::None;
  std::uint8_t scheme_type_ = 0;  // internal SchemeType
  bool opaque_path_ = false;
  // Network-order address bytes for Ipv4 (first 4) and Ipv6 hosts.
  std::array<std::uint8_t, 16> address_{};
};

}  // namespace sq::url
