// The code points whose UTS #46 mapping changed after the Unicode data of
// older ICU releases: whatever ICU is loaded, hosts map the current way, and
// the correction is applied only where the loaded data needs it.

#include "retrieval/url/idna.h"

#include <gtest/gtest.h>

#include "base/icu_library.h"
#include "retrieval/url/url.h"

namespace sq::url {
namespace {

struct MappingCase {
  const char* name;
  const char* label;  // UTF-8
  const char* ascii;  // the current mapping
  bool changed;       // one of the code points whose mapping changed
};

// The expected labels are the Punycode of the current mapping (RFC 3492).
const MappingCase kCases[] = {
    {"CyrillicPalochkaToSmall", "\xD3\x80", "xn--s5a", true},
    {"GeorgianCapitalAnToSmall", "\xE1\x82\xA0", "xn--rkj", true},
    {"GeorgianCapitalHoeToSmall", "\xE1\x83\x85", "xn--tlj", true},
    {"MongolianVowelSeparatorIgnored",
     "a\xE1\xA0\x8E"
     "b",
     "ab", true},
    {"CapitalSharpSToSharpS", "\xE1\xBA\x9E", "xn--zca", true},
    {"InhibitSymmetricSwappingIgnored",
     "a\xE2\x81\xAA"
     "b",
     "ab", true},
    {"NominalDigitShapesIgnored",
     "a\xE2\x81\xAF"
     "b",
     "ab", true},
    {"TurnedCapitalFToSmall", "\xE2\x84\xB2", "xn--73g", true},
    {"RomanNumeralReversedToSmall", "\xE2\x86\x83", "xn--r5g", true},
    {"CompatibilityIdeograph2F868", "\xF0\xAF\xA1\xA8", "xn--snl", true},
    {"CompatibilityIdeograph2F874", "\xF0\xAF\xA1\xB4", "xn--u2t", true},
    {"CompatibilityIdeograph2F91F", "\xF0\xAF\xA4\x9F", "xn--hb5j", true},
    {"CompatibilityIdeograph2F95F", "\xF0\xAF\xA5\x9F", "xn--ruz", true},
    {"CompatibilityIdeograph2F9BF", "\xF0\xAF\xA6\xBF", "xn--gro", true},
    {"UnchangedLetter",
     "b\xC3\xBC"
     "cher",
     "xn--bcher-kva", false},
};

std::optional<std::string> mapped(const char* label, bool newer_mappings) {
  std::string out;
  if (!detail::domain_to_ascii(label, newer_mappings, out)) return std::nullopt;
  return out;
}

// The probe speaks for the whole table: with the older data every changed
// code point maps the old way without the correction, with newer data every
// one already maps the current way. Either way the correction changes nothing
// that ICU already does right.
TEST(UrlIdnaMappingTest, TheProbeDecidesForEveryChangedCodePoint) {
  if (icu() == nullptr) GTEST_SKIP() << kIcuLibrary << " cannot be loaded";
  const bool needed = detail::icu_needs_newer_mappings();
  EXPECT_EQ(detail::icu_needs_newer_mappings(), needed);
  for (const MappingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapped(c.label, true), c.ascii);
    const bool plain_is_current = mapped(c.label, false) == c.ascii;
    EXPECT_EQ(plain_is_current, !(needed && c.changed));
  }
}

TEST(UrlIdnaMappingTest, ParsedHostsMapTheCurrentWay) {
  if (icu() == nullptr) GTEST_SKIP() << kIcuLibrary << " cannot be loaded";
  for (const MappingCase& c : kCases) {
    SCOPED_TRACE(c.name);
    auto url = Url::parse(std::string("https://") + c.label + ".example/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->host_str(), std::string(c.ascii) + ".example");
  }
}

}  // namespace
}  // namespace sq::url
