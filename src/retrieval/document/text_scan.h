#pragma once
// Byte-run scanners for the reader's hot loops: the plain run inside a text,
// whitespace between tokens and the digits of a number. Each reads only
// within [p, end).
//
// The plain loops define the results. Only the text scan has a second,
// faster version (16 bytes at a time), because only it pays at the program's
// level (see docs/performance.md); it is tested against the plain one.

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sq::document {

constexpr bool is_text_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first double quote, backslash or control byte at or after `p`.
inline const char* find_text_special_plain(const char* p, const char* end) {
  while (p != end && !is_text_special(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// find_text_special_plain, sixteen bytes at a time where SSE2 is there; the
// rest of the input goes through the plain loop.
inline const char* find_text_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // v <= 0x1F (unsigned) exactly when min(v, 0x1F) == v.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  return find_text_special_plain(p, end);
}

constexpr bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The first byte at or after `p` that is not JSON whitespace.
inline const char* skip_json_space(const char* p, const char* end) {
  while (p != end && is_json_space(*p)) ++p;
  return p;
}

// The first byte at or after `p` that is not an ASCII digit.
inline const char* skip_digits(const char* p, const char* end) {
  while (p != end && static_cast<unsigned char>(*p - '0') < 10) ++p;
  return p;
}

}  // namespace sq::document
