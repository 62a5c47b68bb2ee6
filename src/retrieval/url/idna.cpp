#include "retrieval/url/idna.h"

#include <unicode/uidna.h>

#include <climits>

#include "base/icu_library.h"
#include "base/utf8.h"

namespace sq::url::detail {
namespace {

// The UTS #46 processor with the URL options: bidi and joiner checks,
// non-transitional processing, no STD3 rules. Hyphen placement and DNS
// lengths are not checked, so their error bits are masked off below.
// Null when ICU cannot be loaded (see base/icu_library.h).
const UIDNA* uts46() {
  static const UIDNA* const processor = []() -> const UIDNA* {
    const IcuFunctions* unicode = icu();
    if (unicode == nullptr) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p =
        unicode->open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return processor;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Code points whose UTS #46 status changed after the Unicode data that ICU 72
// carries (Unicode 15.0). The next revision of the mapping table dropped the
// exceptions kept for compatibility with IDNA2003: letters that had no lower
// case in Unicode 3.2 now map to it (for U+1E9E: to U+00DF, where older tables
// give "ss"), the five compatibility ideographs with corrected decompositions
// map to them, and U+180E and the deprecated format characters U+206A..U+206F
// are ignored. With older data, mapping them before ICU runs gives the current
// results; ICU that carries the newer table (ICU 74 on) gets the text as it is,
// so that its own data, and any later change to it, decides.
constexpr char32_t kIgnored = 0xFFFFFFFF;

char32_t newer_mapping(char32_t cp) {
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp + (0x2D00 - 0x10A0);
  if (cp >= 0x206A && cp <= 0x206F) return kIgnored;
  switch (cp) {
    case 0x04C0:
      return 0x04CF;
    case 0x180E:
      return kIgnored;
    case 0x1E9E:
      return 0x00DF;
    case 0x2132:
      return 0x214E;
    case 0x2183:
      return 0x2184;
    case 0x2F868:
      return 0x36FC;
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    default:
      return cp;
  }
}

// Rewrites `in` into `out` when it holds any code point of the table above.
// Bytes that are no UTF-8 reach ICU unchanged (it refuses them).
bool apply_newer_mappings(std::string_view in, std::string& out) {
  bool any = false;
  for (std::size_t i = 0; i < in.size() && !any;) {
    const Utf8Step step = decode_utf8(in, i);
    any = step.cp && newer_mapping(*step.cp) != *step.cp;
    i += step.len;
  }
  if (!any) return false;
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    const Utf8Step step = decode_utf8(in, i);
    const char32_t mapped = step.cp ? newer_mapping(*step.cp) : kIgnored;
    if (!step.cp || mapped == *step.cp) {
      out.append(in.substr(i, step.len));
    } else if (mapped != kIgnored) {
      append_utf8(out, mapped);
    }
    i += step.len;
  }
  return true;
}

// ICU's own UTS #46 mapping of `domain`, appended to `out`.
bool icu_name_to_ascii(const UIDNA* idna, std::string_view domain, std::string& out) {
  char small[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  const auto to_ascii = icu()->name_to_ascii_utf8;  // loaded, since idna is not null
  int32_t n = to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()), small,
                       sizeof small, &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    std::string big(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    err = U_ZERO_ERROR;
    n = to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()), big.data(), n, &info,
                 &err);
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    out.append(big.data(), static_cast<std::size_t>(n));
    return true;
  }
  if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
  out.append(small, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// The table's changes came as one revision of the mapping data; its best-known
// entry tells which side of it the loaded ICU is on: older data maps U+1E9E
// (capital sharp s) to "ss", newer data to U+00DF ("xn--zca").
bool icu_needs_newer_mappings() {
  static const bool needed = [] {
    const UIDNA* idna = uts46();
    std::string probe;
    return idna != nullptr && icu_name_to_ascii(idna, "\xE1\xBA\x9E", probe) && probe == "ss";
  }();
  return needed;
}

bool domain_to_ascii(std::string_view domain, bool newer_mappings, std::string& out) {
  const UIDNA* idna = uts46();
  // ICU takes int32 lengths; a host this long is no domain anyway.
  if (idna == nullptr || domain.size() > INT32_MAX / 8) return false;
  std::string mapped;
  if (newer_mappings && apply_newer_mappings(domain, mapped)) domain = mapped;
  return icu_name_to_ascii(idna, domain, out);
}

}  // namespace sq::url::detail
