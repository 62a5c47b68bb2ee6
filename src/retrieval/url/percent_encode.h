#pragma once
// The percent-encode sets of URL parsing, as bits of one 256-entry table so
// that a byte is tested against any set with one load. Each set contains all
// bytes from 0x7F up, so percent-encoding a UTF-8 text byte by byte equals
// encoding it code point by code point.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.h"

namespace sq::url::detail {

enum EncodeSet : std::uint8_t {
  kC0Control = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
  kComponent = 1 << 6,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  // Every set is a superset of the C0 control set, and each larger set
  // includes the ones it builds on.
  constexpr std::uint8_t all =
      kC0Control | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo | kComponent;
  for (int c = 0; c < 0x20; ++c) t[c] |= all;
  for (int c = 0x7F; c < 0x100; ++c) t[c] |= all;
  add(" \"<>", kFragment | kQuery | kSpecialQuery | kPath | kUserinfo | kComponent);
  add("`", kFragment | kPath | kUserinfo | kComponent);
  add("#", kQuery | kSpecialQuery | kPath | kUserinfo | kComponent);
  add("'", kSpecialQuery);
  add("?^{}", kPath | kUserinfo | kComponent);
  add("/:;=@[\\]|", kUserinfo | kComponent);
  add("$%&+,", kComponent);
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

inline bool in_set(unsigned char c, std::uint8_t set) { return (kEncodeTable[c] & set) != 0; }

inline void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  char buf[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, 3);
}

inline void append_encoded(std::string& out, unsigned char c, std::uint8_t set) {
  if (in_set(c, set)) {
    append_percent_byte(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

inline void append_encoded(std::string& out, std::string_view text, std::uint8_t set) {
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
}

}  // namespace sq::url::detail

namespace sq::url {

// Percent-decoding: "%" and two hex digits become that byte, anything else is
// kept as it is. The result is bytes, not necessarily UTF-8.
inline std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
      const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace sq::url
