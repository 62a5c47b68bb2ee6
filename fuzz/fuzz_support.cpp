/*
 * Scans a rendering twice: by code point for forbidden raw characters, then by byte for quotes and
 * brackets, with a stack of expected closers. The byte scan cannot mistake part of a multi-byte
 * character for a bracket, because UTF-8 uses no ASCII bytes there.
 */
#include "fuzz_support.h"

#include "base/utf8.h"

namespace sq::fuzz {

bool is_one_balanced_line(std::string_view s) {
  if (!sq::is_valid_utf8(s)) return false;
  std::string open;  // the closers still expected, innermost last
  bool quoted = false;
  // No control character and no Unicode line or paragraph separator, raw.
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step step = decode_utf8(s, i);
    // Has a value, since the whole string was validated above.
    const char32_t cp = *step.cp;
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    i += step.len;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '\\') {
        // Skips the escaped byte, so \" does not close the text.
        if (++i == s.size()) return false;
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        quoted = true;
        break;
      case '(':
        open += ')';
        break;
      case '[':
        open += ']';
        break;
      case '{':
        open += '}';
        break;
      case ')':
      case ']':
      case '}':
        if (open.empty() || open.back() != c) return false;
        open.pop_back();
        break;
      default:
        break;
    }
  }
  return !quoted && open.empty();
}

}  // namespace sq::fuzz
