/*
 * Table-driven tests that compare rendered output byte for byte. One table feeds strings to
 * append_quoted; the other holds small scripts of DebugWriter calls, each run on a fresh writer
 * over an empty string.
 */
#include "base/debug_writer.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/testing/case_name.h"

namespace sq {
namespace {

// The texts are std::string rather than char pointers so that an input can contain a NUL byte.
struct QuoteCase {
  const char* name;
  std::string input;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, RendersExactly) {
  std::string out;
  append_quoted(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuoteTest,
    ::testing::Values(QuoteCase{"Plain", "currency=USD", "\"currency=USD\""},
                      QuoteCase{"Empty", "", "\"\""},
                      QuoteCase{"QuoteAndBackslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
                      QuoteCase{"SingleQuoteKept", "it's", "\"it's\""},
                      QuoteCase{"NamedEscapes", std::string("\t\n\r\0x", 5), "\"\\t\\n\\r\\0x\""},
                      QuoteCase{"OtherControl", "\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
                      QuoteCase{"PrintableUnicode", "caf\xc3\xa9 \xe2\x82\xac",
                                "\"caf\xc3\xa9 \xe2\x82\xac\""},
                      QuoteCase{"NoBreakSpaceEscaped", "\xc2\xa0", "\"\\u{a0}\""},
                      QuoteCase{"LineSeparator", "\xe2\x80\xa8", "\"\\u{2028}\""},
                      QuoteCase{"FormatChar", "\xe2\x80\x8b", "\"\\u{200b}\""},
                      QuoteCase{"CombiningAccentAlone", "\xcc\x81", "\"\\u{301}\""},
                      QuoteCase{"CombiningAfterLetter", "e\xcc\x81", "\"e\\u{301}\""},
                      QuoteCase{"PrivateUse", "\xee\x80\x80", "\"\\u{e000}\""},
                      QuoteCase{"Unassigned", "\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},
                      QuoteCase{"Emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                      QuoteCase{"InvalidUtf8",
                                "a\xff"
                                "b",
                                "\"a\xef\xbf\xbd"
                                "b\""},
                      QuoteCase{"TruncatedSequence", "\xe2\x82", "\"\xef\xbf\xbd\""}),
    sq::testing::CaseName());

// A case carries a function, since what is tested is the order of calls and not a single input.
struct WriterCase {
  const char* name;
  std::function<void(DebugWriter&)> write;
  std::string expected;
};
void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class WriterTest : public ::testing::TestWithParam<WriterCase> {};

// Only the text is compared, so a frame left open shows up just through its missing closing
// punctuation.
TEST_P(WriterTest, RendersExactly) {
  std::string out;
  DebugWriter w(out);
  GetParam().write(w);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, WriterTest,
    ::testing::Values(
        WriterCase{"StructWithFields",
                   [](DebugWriter& w) {
                     // The first field writes " { " and the second ", ", so both outcomes of the
                     // separator choice are covered.
                     w.begin_struct("FetchError");
                     w.field("kind");
                     w.word("Decode");
                     w.field("source");
                     w.word("TimedOut");
                     w.end();
                   },
                   "FetchError { kind: Decode, source: TimedOut }"},
        WriterCase{"StructWithoutFields",
                   [](DebugWriter& w) {
                     // With no field called, end has no brace to close and adds nothing.
                     w.begin_struct("Empty");
                     w.end();
                   },
                   "Empty"},
        WriterCase{"TupleAndList",
                   [](DebugWriter& w) {
                     // The first element belongs to the tuple and the next two to the list, whose
                     // own frame starts without a separator. The first end writes "]" and the
                     // second ")".
                     w.begin_tuple("ErrorStack");
                     w.element();
                     w.begin_list();
                     w.element();
                     w.integer(1);
                     w.element();
                     w.integer(-2);
                     w.end();
                     w.end();
                   },
                   "ErrorStack([1, -2])"},
        WriterCase{"EmptyList",
                   [](DebugWriter& w) {
                     // Unlike a struct, a list keeps its brackets when empty.
                     w.begin_list();
                     w.end();
                   },
                   "[]"},
        WriterCase{"Optionals",
                   [](DebugWriter& w) {
                     // optional_text closes the frame it opens for Some, so the flag field that
                     // follows lands in Url again and gets its comma.
                     w.begin_struct("Url");
                     w.field("password");
                     w.optional_text(std::nullopt);
                     w.field("query");
                     w.optional_text("currency=USD");
                     w.field("flag");
                     w.boolean(false);
                     w.end();
                   },
                   "Url { password: None, query: Some(\"currency=USD\"), flag: false }"},
        WriterCase{"MessageFailure",
                   [](DebugWriter& w) { w.failure(MessageFailure("connection \"x\"")); },
                   "\"connection \\\"x\\\"\""}),
    sq::testing::CaseName());

}  // namespace
}  // namespace sq
