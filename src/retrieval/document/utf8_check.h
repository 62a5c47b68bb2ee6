#pragma once

#include <string_view>

namespace sq::document {

// Well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF, no cut sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace sq::document
