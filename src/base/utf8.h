#pragma once
// UTF-8 helpers shared by the renderings, the URL hosts, the document reader
// and the proxy values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sq {

struct Utf8Step {
  std::optional<char32_t> cp;  // nothing: an invalid sequence
  std::size_t len;             // bytes taken: the sequence, or its maximal invalid prefix (>= 1)
};

// Decodes the sequence that starts at s[p] (p < s.size()). Overlong forms,
// surrogates and code points above U+10FFFF are invalid.
Utf8Step decode_utf8(std::string_view s, std::size_t p);

void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view s);

}  // namespace sq
