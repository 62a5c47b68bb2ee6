/*
 * Copies the text into a terminated stack buffer and lets inet_pton judge it, first as IPv4, then
 * as IPv6.
 */
#include "retrieval/net/ip_literal.h"

#include <arpa/inet.h>

#include <cstring>

namespace sq::net {

std::optional<IpLiteral> parse_ip_literal(std::string_view text) {
  // The longest IPv6 text with an IPv4 tail is 45 bytes.
  char buf[64];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpLiteral ip;
  if (::inet_pton(AF_INET, buf, ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, buf, ip.bytes.data()) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

}  // namespace sq::net
