#pragma once
// Digits as the parsers read them: decimal ones (URL ports and IPv4 parts,
// JSON numbers, the amount) and hexadecimal ones (URL percent escapes and IPv6
// pieces, chunk sizes, JSON \u escapes, proxy credentials).

namespace sq {

// The ASCII digits 0-9 only. An int, so that a plain char (negative above
// ASCII) and the end-of-input marker -1 of a reader are no digits either.
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }

// 0-15 for the digits 0-9, a-f and A-F; -1 for any other byte.
constexpr int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace sq
