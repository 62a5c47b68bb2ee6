#pragma once
// Hexadecimal digits as the parsers read them: URL percent escapes and IPv6
// pieces, chunk sizes, JSON \u escapes, proxy credentials.

namespace sq {

// 0-15 for the digits 0-9, a-f and A-F; -1 for any other byte.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace sq
