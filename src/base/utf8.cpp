/*
 * Strict UTF-8 decoding one sequence at a time, and the encoder for the other way. decode_utf8
 * does all the judging of multi-byte input; the validity check and the lossy copy advance by its
 * len, and their loops end because len is at least 1 even for bad bytes. append_utf8 checks
 * nothing, so its caller must pass a valid scalar value.
 */
#include "base/utf8.h"

namespace sq {

Utf8Step decode_utf8(std::string_view s, std::size_t p) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(p);
  if (c0 < 0x80) return {c0, 1};
  std::size_t need;
  char32_t cp;
  // Narrowed below for the second byte alone: with 80 allowed after E0, E0 80 AF would spell
  // U+002F in three bytes.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {std::nullopt, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (p + i >= s.size()) return {std::nullopt, i};
    const unsigned char c = b(p + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    // The byte that breaks the sequence is not counted, as it may start the next one: E2 82 78
    // gives 2, and x is decoded afterwards.
    if (c < l || c > h) return {std::nullopt, i};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t p = 0; p < s.size();) {
    if (static_cast<unsigned char>(s[p]) < 0x80) {
      ++p;
      continue;
    }
    Utf8Step step = decode_utf8(s, p);
    if (!step.cp) return false;
    p += step.len;
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  // A first guess only: one bad byte becomes three.
  out.reserve(s.size());
  for (std::size_t p = 0; p < s.size();) {
    Utf8Step step = decode_utf8(s, p);
    if (step.cp) {
      out.append(s.substr(p, step.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    p += step.len;
  }
  return out;
}

}  // namespace sq
