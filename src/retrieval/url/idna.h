#pragma once
// Domains to ASCII through ICU's UTS #46 processor with the URL options, with
// the mappings that changed after the Unicode data of older ICU releases
// applied first where the loaded ICU needs them.

#include <string>
#include <string_view>

namespace sq::url::detail {

// The UTS #46 mapping of a non-ASCII domain through ICU, appended to `out`;
// false when ICU refuses it (or cannot be loaded). With `newer_mappings`, the
// code points whose mapping changed after the Unicode data of older ICU
// releases are mapped first; parse_host asks for that exactly when
// icu_needs_newer_mappings() says so.
bool domain_to_ascii(std::string_view domain, bool newer_mappings, std::string& out);
// Whether the loaded ICU carries the older mapping data (asked once, at the
// first call).
bool icu_needs_newer_mappings();

}  // namespace sq::url::detail
