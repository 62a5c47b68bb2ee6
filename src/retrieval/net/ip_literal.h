#pragma once
// IP literals as hosts give them: strict dotted-decimal IPv4 or standard IPv6
// text (no brackets, no zone), as inet_pton reads them. The proxy exclusion
// list compares addresses with it. (Connections get their addresses as bytes
// from the URL, in ConnectTarget, and read no text.)

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sq::net {

struct IpLiteral {
  std::array<std::uint8_t, 16> bytes{};  // network order; the first 4 for IPv4
  std::size_t size = 0;                  // 4 or 16

  bool v6() const { return size == 16; }
  bool operator==(const IpLiteral&) const = default;
};

// The address `text` spells, or nothing when it is not an IP literal (a text
// with a NUL byte never is).
std::optional<IpLiteral> parse_ip_literal(std::string_view text);

}  // namespace sq::net
