#include "base/icu_library.h"

#include <gtest/gtest.h>

#include <string>

namespace sq {
namespace {

TEST(IcuLibraryTest, TheBuildsLibraryLoadsWithWorkingFunctions) {
  const IcuFunctions* f = icu();
  ASSERT_NE(f, nullptr) << kIcuLibrary;
  EXPECT_EQ(icu(), f);
  EXPECT_EQ(f->char_type(U'a'), U_LOWERCASE_LETTER);
  EXPECT_EQ(f->char_type(0x200B), U_FORMAT_CHAR);
  EXPECT_TRUE(f->has_binary_property(0x0301, UCHAR_GRAPHEME_EXTEND));
  EXPECT_FALSE(f->has_binary_property(U'e', UCHAR_GRAPHEME_EXTEND));

  UErrorCode err = U_ZERO_ERROR;
  UIDNA* idna = f->open_uts46(UIDNA_NONTRANSITIONAL_TO_ASCII, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  const std::string host =
      "B\xc3\xbc"
      "cher.example";
  char out[64];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = f->name_to_ascii_utf8(idna, host.data(), static_cast<int32_t>(host.size()), out,
                                    sizeof out, &info, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  EXPECT_EQ(std::string(out, static_cast<std::size_t>(n)), "xn--bcher-kva.example");
  uidna_close(idna);
}

TEST(IcuLibraryTest, LibrariesThatCannotServeGiveNothing) {
  struct Case {
    const char* name;
    const char* library;
  };
  const Case cases[] = {
      {"not installed", "libicuuc.so.0-not-installed"},
      {"without the functions", "libm.so.6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(load_icu(c.library).has_value());
  }
}

}  // namespace
}  // namespace sq
