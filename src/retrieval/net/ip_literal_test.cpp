/*
 * Runs a table of texts through parse_ip_literal and compares a printed form of each result, so
 * one string shows family, length and bytes together.
 */
#include "retrieval/net/ip_literal.h"

#include <gtest/gtest.h>

#include <string>

namespace sq::net {
namespace {

std::string describe(const std::optional<IpLiteral>& ip) {
  if (!ip) return "none";
  std::string out = ip->v6() ? "v6" : "v4";
  // Stops at size, so the twelve unused bytes of an IPv4 result stay out of the text.
  for (std::size_t i = 0; i < ip->size; ++i) out += " " + std::to_string(ip->bytes[i]);
  return out;
}

TEST(IpLiteralTest, ParsesStrictTextOnly) {
  struct Row {
    std::string text;
    const char* expected;
  };
  // The explicit lengths keep the embedded NUL bytes, which building a string from a plain literal
  // would cut off. The full IPv6 row is 45 characters long, and the 100 ones exceed the parser's
  // buffer.
  const Row rows[] = {
      {"127.0.0.1", "v4 127 0 0 1"},
      {"255.255.255.255", "v4 255 255 255 255"},
      {"::1", "v6 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"},
      {"2001:db8::5", "v6 32 1 13 184 0 0 0 0 0 0 0 0 0 0 0 5"},
      {"::ffff:1.2.3.4", "v6 0 0 0 0 0 0 0 0 0 0 255 255 1 2 3 4"},
      {"1.2.3", "none"},
      {"01.2.3.4", "none"},
      {"256.1.1.1", "none"},
      {"1.2.3.4.5", "none"},
      {"localhost", "none"},
      {"[::1]", "none"},
      {"fe80::1%lo", "none"},
      {" 1.2.3.4", "none"},
      {"", "none"},
      {std::string("1.2.3.4\0", 8), "none"},
      {std::string("1.2.3.4\0x", 9), "none"},
      {"1111:2222:3333:4444:5555:6666:123.123.123.123",
       "v6 17 17 34 34 51 51 68 68 85 85 102 102 123 123 123 123"},
      {std::string(100, '1'), "none"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(describe(parse_ip_literal(r.text)), r.expected) << r.text;
  }
}

}  // namespace
}  // namespace sq::net
