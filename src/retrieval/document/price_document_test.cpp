/*
 * Feeds small documents to the price decoder and checks the exact amount or the exact failure,
 * position included. Most checks reduce a result to one string through outcome, so a table row
 * needs just a body and the text expected from it. The tables cover accepted input, then each
 * group of failures, then the way unexpected numbers are described. The tests after them build
 * very deep bodies, lower the nesting budget through decode_with_budget, and call locate directly.
 * Positions are part of the contract here: a change in when a byte is consumed shows up as a
 * different column.
 */
#include "retrieval/document/price_document.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/debug_writer.h"
#include "base/testing/case_name.h"
#include "retrieval/document/document_reader.h"

namespace sq::document {
namespace {

// Decodes from an exact-size heap copy so that any read past the body is an
// out-of-bounds access for the sanitizers.
std::expected<ApiResponse, DocumentError> decode(std::string_view body) {
  // An array of length zero still yields a non-null pointer, so the empty body takes the same path
  // as the others.
  auto copy = std::make_unique<std::byte[]>(body.size());
  std::memcpy(copy.get(), body.data(), body.size());
  // The buffer is freed on return. That is fine because both ApiResponse and DocumentError hold
  // their text in strings of their own, so the result does not point into the copy.
  return decode_price_document(std::span<const std::byte>(copy.get(), body.size()));
}

// The amount on success, the debug rendering of the failure otherwise, each
// tagged so that one can never pass for the other.
std::string outcome(const std::expected<ApiResponse, DocumentError>& result) {
  if (result) return "amount " + result->data.amount;
  // The debug form carries message, line and column together, so a single string comparison checks
  // all three.
  return debug_string(result.error());
}

// One row of the decode tables. The name becomes part of the test's name, so within one table it
// has to be unique and made of characters that googletest accepts there.
struct Case {
  const char* name;
  // A std::string and not a C string, because a body may contain a NUL byte; such a row must pass
  // the length explicitly, as RawNulInDescribedText does with its 13 bytes.
  std::string body;
  std::string expected;  // "amount X" or the exact rendering
};
// Googletest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it, the listing of a test would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Builds the success form that outcome produces. The "amount " prefix is written in both places
// and has to stay the same in both.
std::string ok(std::string amount) { return "amount " + amount; }

// Holds no state; it only ties the Case tables to the test below. Each table is a separate
// instantiation of this one suite, so their first arguments (Accepted, EndOfInput and so on) must
// differ from each other.
class DocumentDecodeTest : public ::testing::TestWithParam<Case> {};

TEST_P(DocumentDecodeTest, GivesExactOutcome) {
  // The body is streamed into the failure message because the printed parameter shows no more than
  // the row's name.
  EXPECT_EQ(outcome(decode(GetParam().body)), GetParam().expected) << GetParam().body;
}

// ---- accepted documents ----------------------------------------------------------

INSTANTIATE_TEST_SUITE_P(
    Accepted, DocumentDecodeTest,
    ::testing::Values(
        Case{"Minimal", R"({"data":{"amount":"1"}})", ok("1")},
        Case{"ServiceShape", R"({"data":{"amount":"67012.345","base":"BTC","currency":"USD"}})",
             ok("67012.345")},
        Case{"ExtraMembersEverywhere",
             R"({"a":1,"data":{"x":[1,{"y":null}],"amount":"2","z":-1.5e3,"t":true,"f":false},)"
             R"("b":{"c":[[]]},"d":"s"})",
             ok("2")},
        Case{"WhitespaceEverywhere", " \t\r\n{ \"data\" :\n{ \"amount\" : \"3\" } } \r\n\t ",
             ok("3")},
        Case{"AmountVerbatim", R"({"data":{"amount":" 1,234.50 USD "}})", ok(" 1,234.50 USD ")},
        Case{"EmptyAmount", R"({"data":{"amount":""}})", ok("")},
        Case{"ArrayOfArrays", R"([["7"]])", ok("7")},
        Case{"ArrayOfObject", R"([{"amount":"7"}])", ok("7")},
        Case{"ObjectOfArray", R"({"data":["7"]})", ok("7")},
        Case{"ArrayFormsWithSpace", "[ [ \"7\" ] ]", ok("7")},
        Case{"EscapedKey", R"({"d\u0061ta":{"\u0061mount":"7"}})", ok("7")},
        Case{"EscapedAmount", R"({"data":{"amount":"1\u0032"}})", ok("12")},
        Case{"AllSimpleEscapes", R"({"data":{"amount":"\"\\\/\b\f\n\r\t"}})",
             ok("\"\\/\b\f\n\r\t")},
        Case{"EscapeBetweenRuns", R"({"data":{"amount":"ab\ncd\u00e9f"}})",
             ok("ab\ncd\xc3\xa9"
                "f")},
        Case{"ThreeByteEscape", R"({"data":{"amount":"\u20AC"}})", ok("\xe2\x82\xac")},
        Case{"SurrogatePair", R"({"data":{"amount":"\uD83D\uDE00"}})", ok("\xf0\x9f\x98\x80")},
        Case{"SurrogatePairLowercase", R"({"data":{"amount":"\ud834\udd1e"}})",
             ok("\xf0\x9d\x84\x9e")},
        Case{"EscapedNul", R"({"data":{"amount":"\u0000"}})", ok(std::string(1, '\0'))},
        Case{"RawUtf8AndDelete", "{\"data\":{\"amount\":\"\xe2\x82\xac\x7f\xf0\x9f\x98\x80\"}}",
             ok("\xe2\x82\xac\x7f\xf0\x9f\x98\x80")},
        Case{"InvalidUtf8InSkippedValue",
             "{\"x\":\"\xff\xfe\xc0\x80\",\"y\":{\"\xed\xa0\x80\":1},\"data\":{\"amount\":\"1\"}}",
             ok("1")},
        Case{"LoneSurrogatesInSkippedValue",
             R"({"x":["\uDE00","\uD800","\uD800\u0041"],"data":{"amount":"1"}})", ok("1")},
        Case{"UnknownNamesAreCaseSensitive",
             R"({"Data":0,"data":{"Amount":0,"amount":"4","AMOUNT":0}})", ok("4")},
        Case{"SkippedNumbers",
             R"({"x":[0,-0,1,-1,0.5,-0.5e-3,1E+9,12e0,1.25E-2,123456789012345678901234567890],)"
             R"("data":{"amount":"1"}})",
             ok("1")},
        Case{"SkippedEmptyContainers", R"({"x":[[],{},[{}],{"a":[]}],"data":{"amount":"1"}})",
             ok("1")},
        Case{"DataReadBeforeLaterMembers", R"({"data":{"amount":"5"},"later":[1,2,3]})", ok("5")},
        Case{"TrailingWhitespaceOnly", "{\"data\":{\"amount\":\"1\"}} \n\t\r", ok("1")}),
    sq::testing::CaseName());

// ---- every failure message, with its position ----------------------------------------

INSTANTIATE_TEST_SUITE_P(
    EndOfInput, DocumentDecodeTest,
    ::testing::Values(
        Case{"EmptyBody", "", R"(Error("EOF while parsing a value", line: 1, column: 0))"},
        Case{"BlankBody", "  \n", R"(Error("EOF while parsing a value", line: 2, column: 0))"},
        Case{"AfterColon", R"({"data":)",
             R"(Error("EOF while parsing a value", line: 1, column: 8))"},
        Case{"AfterRecordComma", R"({"data":{"amount":"1"},)",
             R"(Error("EOF while parsing a value", line: 1, column: 23))"},
        Case{"InsideDescribedNull", R"({"data":{"amount":nu)",
             R"(Error("EOF while parsing a value", line: 1, column: 20))"},
        Case{"DescribedMinusOnly", R"({"data":{"amount":-)",
             R"(Error("EOF while parsing a value", line: 1, column: 19))"},
        Case{"DescribedPointOnly", R"({"data":{"amount":1.)",
             R"(Error("EOF while parsing a value", line: 1, column: 20))"},
        Case{"DescribedExponentOnly", R"({"data":{"amount":1e+)",
             R"(Error("EOF while parsing a value", line: 1, column: 21))"},
        Case{"SkippedValueMissing", R"({"x":)",
             R"(Error("EOF while parsing a value", line: 1, column: 5))"},
        Case{"SkippedElementAfterComma", R"({"x":[1,)",
             R"(Error("EOF while parsing a value", line: 1, column: 8))"},
        Case{"InsideSkippedTrue", R"({"x":tr)",
             R"(Error("EOF while parsing a value", line: 1, column: 7))"},
        Case{"ObjectJustOpened", "{",
             R"(Error("EOF while parsing an object", line: 1, column: 1))"},
        Case{"ColonDue", R"({"data")",
             R"(Error("EOF while parsing an object", line: 1, column: 7))"},
        Case{"RecordCloseDue", R"({"data":{"amount":"1"})",
             R"(Error("EOF while parsing an object", line: 1, column: 22))"},
        Case{"AfterSkippedMember", R"({"x":1)",
             R"(Error("EOF while parsing an object", line: 1, column: 6))"},
        Case{"SkippedObjectOpened", R"({"x":{)",
             R"(Error("EOF while parsing an object", line: 1, column: 6))"},
        Case{"SkippedObjectColonDue", R"({"x":{"a")",
             R"(Error("EOF while parsing an object", line: 1, column: 9))"},
        Case{"SkippedObjectCloseDue", R"({"x":{"a":1)",
             R"(Error("EOF while parsing an object", line: 1, column: 11))"},
        Case{"SkippedObjectKeyDue", R"({"x":{"a":1,)",
             R"(Error("EOF while parsing an object", line: 1, column: 12))"},
        Case{"ListJustOpened", "[", R"(Error("EOF while parsing a list", line: 1, column: 1))"},
        Case{"RecordListCloseDue", R"([{"amount":"1"})",
             R"(Error("EOF while parsing a list", line: 1, column: 15))"},
        Case{"SkippedListOpened", R"({"x":[)",
             R"(Error("EOF while parsing a list", line: 1, column: 6))"},
        Case{"SkippedListCloseDue", R"({"x":[1)",
             R"(Error("EOF while parsing a list", line: 1, column: 7))"},
        Case{"InsideAmount", R"({"data":{"amount":"12)",
             R"(Error("EOF while parsing a string", line: 1, column: 21))"},
        Case{"AfterBackslash", R"({"data":{"amount":"1\)",
             R"(Error("EOF while parsing a string", line: 1, column: 21))"},
        Case{"ShortHexEscape", R"({"data":{"amount":"\u12)",
             R"(Error("EOF while parsing a string", line: 1, column: 23))"},
        Case{"ShortHexEscapeWithBadDigit", R"({"data":{"amount":"\u1x)",
             R"(Error("EOF while parsing a string", line: 1, column: 23))"},
        Case{"TrailingSurrogateDue", R"({"data":{"amount":"\uD800)",
             R"(Error("EOF while parsing a string", line: 1, column: 25))"},
        Case{"TrailingSurrogateUDue", R"({"data":{"amount":"\uD800\)",
             R"(Error("EOF while parsing a string", line: 1, column: 26))"},
        Case{"InsideKey", R"({"da)", R"(Error("EOF while parsing a string", line: 1, column: 4))"},
        Case{"InsideSkippedText", R"({"x":"ab)",
             R"(Error("EOF while parsing a string", line: 1, column: 8))"},
        Case{"SkippedShortHexEscape", R"({"x":"\u1)",
             R"(Error("EOF while parsing a string", line: 1, column: 9))"}),
    sq::testing::CaseName());

// In these rows the column counts the bytes up to and including the offending one: "<html>" fails
// at column 1. The same slip gets different messages by place. A trailing comma is "trailing
// comma" in a record, "key must be a string" in a skipped object and "expected value" in a skipped
// array. Numbers cut off by the end of input differ too: a skipped "-" is an "invalid number"
// here, while the same "-" given as the amount is an end of input in the table above. Changing one
// of the two paths does not change the other.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DocumentDecodeTest,
    ::testing::Values(
        Case{"HtmlPage", "<html><body>502</body></html>",
             R"(Error("expected value", line: 1, column: 1))"},
        Case{"ByteOrderMark", "\xef\xbb\xbf{\"data\":{\"amount\":\"1\"}}",
             R"(Error("expected value", line: 1, column: 1))"},
        Case{"ValueIsCloser", R"({"data":{"amount":]}})",
             R"(Error("expected value", line: 1, column: 19))"},
        Case{"RecordArrayStartsWithComma", "[,]", R"(Error("expected value", line: 1, column: 2))"},
        Case{"SkippedTrailingCommaInArray", R"({"x":[1,]})",
             R"(Error("expected value", line: 1, column: 9))"},
        Case{"SkippedArrayStartsWithComma", R"({"x":[,1]})",
             R"(Error("expected value", line: 1, column: 7))"},
        Case{"SkippedValueIsCloser", R"({"x":})", R"(Error("expected value", line: 1, column: 6))"},
        Case{"SkippedValueIsWord", R"({"x":yes})",
             R"(Error("expected value", line: 1, column: 6))"},
        Case{"ColonMissing", R"({"data" 1})", R"(Error("expected `:`", line: 1, column: 9))"},
        Case{"SkippedColonMissing", R"({"x" x})", R"(Error("expected `:`", line: 1, column: 6))"},
        Case{"SkippedObjectColonMissing", R"({"x":{"a" 1}})",
             R"(Error("expected `:`", line: 1, column: 11))"},
        Case{"RecordCommaMissing", R"({"data":{"amount":"1" "x":1}})",
             R"(Error("expected `,` or `}`", line: 1, column: 23))"},
        Case{"SkippedObjectCommaMissing", R"({"x":{"a":1 2}})",
             R"(Error("expected `,` or `}`", line: 1, column: 13))"},
        Case{"SkippedObjectWrongCloser", R"({"x":{"a":1]})",
             R"(Error("expected `,` or `}`", line: 1, column: 12))"},
        Case{"SkippedArrayCommaMissing", R"({"x":[1 2]})",
             R"(Error("expected `,` or `]`", line: 1, column: 9))"},
        Case{"SkippedArrayWrongCloser", R"({"x":[1}})",
             R"(Error("expected `,` or `]`", line: 1, column: 8))"},
        Case{"DescribedWordWrong", R"({"data":{"amount":nul}})",
             R"(Error("expected ident", line: 1, column: 22))"},
        Case{"DescribedTrueWrong", R"({"data":tru })",
             R"(Error("expected ident", line: 1, column: 12))"},
        Case{"SkippedWordWrong", R"({"x":nulL})", R"(Error("expected ident", line: 1, column: 9))"},
        Case{"SkippedFalseWrong", R"({"x":fa1se})",
             R"(Error("expected ident", line: 1, column: 8))"},
        Case{"UnknownEscape", R"({"data":{"amount":"\q"}})",
             R"(Error("invalid escape", line: 1, column: 21))"},
        Case{"BadHexDigit", R"({"data":{"amount":"\u12G4"}})",
             R"(Error("invalid escape", line: 1, column: 24))"},
        Case{"SkippedUnknownEscape", R"({"x":"\q"})",
             R"(Error("invalid escape", line: 1, column: 8))"},
        Case{"SkippedBadHexDigit", R"({"x":"\u00g0"})",
             R"(Error("invalid escape", line: 1, column: 11))"},
        Case{"KeyUnknownEscape", R"({"\x":1})", R"(Error("invalid escape", line: 1, column: 4))"},
        Case{"DescribedLeadingZero", R"({"data":{"amount":01}})",
             R"(Error("invalid number", line: 1, column: 20))"},
        Case{"DescribedMinusLetter", R"({"data":{"amount":-x}})",
             R"(Error("invalid number", line: 1, column: 20))"},
        Case{"DescribedPointLetter", R"({"data":{"amount":1.x}})",
             R"(Error("invalid number", line: 1, column: 21))"},
        Case{"DescribedExponentLetter", R"({"data":{"amount":1e-x}})",
             R"(Error("invalid number", line: 1, column: 22))"},
        Case{"SkippedLeadingZero", R"({"x":01})", R"(Error("invalid number", line: 1, column: 7))"},
        Case{"SkippedMinusCloser", R"({"x":-})", R"(Error("invalid number", line: 1, column: 7))"},
        Case{"SkippedPointCloser", R"({"x":1.})", R"(Error("invalid number", line: 1, column: 8))"},
        Case{"SkippedExponentCloser", R"({"x":1e})",
             R"(Error("invalid number", line: 1, column: 8))"},
        Case{"SkippedMinusAtEnd", R"({"x":-)", R"(Error("invalid number", line: 1, column: 6))"},
        Case{"SkippedPointAtEnd", R"({"x":1.)", R"(Error("invalid number", line: 1, column: 7))"},
        Case{"SkippedExponentAtEnd", R"({"x":1E+)",
             R"(Error("invalid number", line: 1, column: 8))"},
        Case{"SkippedNegativeLeadingZero", R"({"x":[-012]})",
             R"(Error("invalid number", line: 1, column: 9))"},
        Case{"KeyIsNumber", R"({1:2})", R"(Error("key must be a string", line: 1, column: 2))"},
        Case{"CommaFirst", R"({,"data":{"amount":"1"}})",
             R"(Error("key must be a string", line: 1, column: 2))"},
        Case{"RecordKeyAfterComma", R"({"data":{"amount":"1"},1})",
             R"(Error("key must be a string", line: 1, column: 24))"},
        Case{"SkippedKeyIsNumber", R"({"x":{1:2}})",
             R"(Error("key must be a string", line: 1, column: 7))"},
        Case{"SkippedTrailingCommaInObject", R"({"x":{"a":1,}})",
             R"(Error("key must be a string", line: 1, column: 13))"},
        Case{"SkippedObjectWrongOpenerClose", R"({"x":{]})",
             R"(Error("key must be a string", line: 1, column: 7))"},
        Case{"RecordObjectTrailingComma", R"({"data":{"amount":"1"},})",
             R"(Error("trailing comma", line: 1, column: 24))"},
        Case{"InnerRecordTrailingComma", R"({"data":{"amount":"1" , })",
             R"(Error("trailing comma", line: 1, column: 25))"},
        Case{"RecordArrayTrailingComma", R"([{"amount":"1"},])",
             R"(Error("trailing comma", line: 1, column: 17))"},
        Case{"RecordArrayTrailingCommaSpaced", "[{\"amount\":\"1\"} ,\n ]",
             R"(Error("trailing comma", line: 2, column: 2))"},
        Case{"AfterDocument", R"({"data":{"amount":"1"}} x)",
             R"(Error("trailing characters", line: 1, column: 25))"},
        Case{"SecondDocument", "{\"data\":{\"amount\":\"1\"}}\n{}",
             R"(Error("trailing characters", line: 2, column: 1))"},
        Case{"RecordArraySecondElement", R"([{"amount":"1"},2])",
             R"(Error("trailing characters", line: 1, column: 17))"},
        Case{"RecordArrayCommaThenEnd", R"([{"amount":"1"},)",
             R"(Error("trailing characters", line: 1, column: 16))"},
        Case{"RecordArrayNoComma", R"([["1"] 2])",
             R"(Error("trailing characters", line: 1, column: 8))"},
        Case{"RecordArrayObjectCloser", R"([["1"]})",
             R"(Error("trailing characters", line: 1, column: 7))"}),
    sq::testing::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Texts, DocumentDecodeTest,
    ::testing::Values(
        Case{
            "RawLineFeedInAmount", "{\"data\":{\"amount\":\"1\n2\"}}",
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 2, column: 0))"},
        Case{
            "RawTabInKey", "{\"da\tta\":1}",
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 5))"},
        Case{
            "RawNulInDescribedText", std::string("{\"data\":\"a\0\"}", 13),
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 11))"},
        Case{
            "ControlInSkippedText", "{\"x\":\"ab\x01\"}",
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 8))"},
        Case{
            "LineFeedInSkippedText", "{\"x\":\n\"\n\"}",
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 2, column: 1))"},
        Case{
            "ControlRightAfterEscapeInSkippedText", "{\"x\":\"\\n\x1f\"}",
            R"(Error("control character (\\u0000-\\u001F) found while parsing a string", line: 1, column: 8))"},
        Case{"TrailingSurrogateAlone", R"({"data":{"amount":"\uDE00"}})",
             R"(Error("lone leading surrogate in hex escape", line: 1, column: 25))"},
        Case{"LeadingSurrogateThenBmp", R"({"data":{"amount":"\uD800\u0041"}})",
             R"(Error("lone leading surrogate in hex escape", line: 1, column: 31))"},
        Case{"TwoLeadingSurrogates", R"({"data":{"amount":"\uD800\uDBFF"}})",
             R"(Error("lone leading surrogate in hex escape", line: 1, column: 31))"},
        Case{"LoneSurrogateInKey", R"({"\uDFFF":1})",
             R"(Error("lone leading surrogate in hex escape", line: 1, column: 8))"},
        Case{"LeadingSurrogateThenLetter", R"({"data":{"amount":"\uD800x"}})",
             R"(Error("unexpected end of hex escape", line: 1, column: 26))"},
        Case{"LeadingSurrogateThenQuote", R"({"data":{"amount":"\uD800"}})",
             R"(Error("unexpected end of hex escape", line: 1, column: 26))"},
        Case{"LeadingSurrogateThenOtherEscape", R"({"data":{"amount":"\uD800\n"}})",
             R"(Error("unexpected end of hex escape", line: 1, column: 27))"},
        Case{"InvalidUtf8InAmount", "{\"data\":{\"amount\":\"\xff\"}}",
             R"(Error("invalid unicode code point", line: 1, column: 21))"},
        Case{"InvalidUtf8InKey", "{\"\xc0\xaf\":1}",
             R"(Error("invalid unicode code point", line: 1, column: 5))"},
        Case{"EncodedSurrogateInAmount", "{\"data\":{\"amount\":\"1\xed\xa0\x80\"}}",
             R"(Error("invalid unicode code point", line: 1, column: 24))"},
        Case{"CutSequenceBeforeEscape", "{\"data\":{\"amount\":\"\xe2\x82\\u0041\"}}",
             R"(Error("invalid unicode code point", line: 1, column: 28))"},
        Case{"AboveUnicodeRange", "{\"data\":{\"amount\":\"\xf4\x90\x80\x80\"}}",
             R"(Error("invalid unicode code point", line: 1, column: 24))"},
        Case{"InvalidUtf8InDescribedText", "{\"data\":\"\xff\"}",
             R"(Error("invalid unicode code point", line: 1, column: 11))"}),
    sq::testing::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Records, DocumentDecodeTest,
    ::testing::Values(
        Case{"EmptyObject", "{}", R"(Error("missing field `data`", line: 1, column: 2))"},
        Case{"EmptyObjectSpaced", "{ \n }", R"(Error("missing field `data`", line: 2, column: 2))"},
        Case{"EmptyData", R"({"data":{}})",
             R"(Error("missing field `amount`", line: 1, column: 10))"},
        Case{"OnlyUnknownMembers", R"({"data":{"x":1,"y":[2]}})",
             R"(Error("missing field `amount`", line: 1, column: 23))"},
        Case{"WrongCase", R"({"Data":{"amount":"7"}})",
             R"(Error("missing field `data`", line: 1, column: 23))"},
        Case{"DuplicateData", R"({"data":{"amount":"1"},"data":{"amount":"2"}})",
             R"(Error("duplicate field `data`", line: 1, column: 29))"},
        Case{"DuplicateDataThenSpace", "{\"data\":{\"amount\":\"1\"},\"data\" \n :{}}",
             R"(Error("duplicate field `data`", line: 2, column: 1))"},
        Case{"DuplicateBeforeColonIsChecked", R"({"data":{"amount":"1"},"data")",
             R"(Error("duplicate field `data`", line: 1, column: 29))"},
        Case{"DuplicateEscapedName", R"({"data":{"amount":"1","\u0061mount":2}})",
             R"(Error("duplicate field `amount`", line: 1, column: 35))"},
        Case{
            "EmptyRecordArray", "[]",
            R"(Error("invalid length 0, expected struct ApiResponse with 1 element", line: 1, column: 2))"},
        Case{
            "EmptyRecordArraySpaced", "[ \n ]",
            R"(Error("invalid length 0, expected struct ApiResponse with 1 element", line: 2, column: 2))"},
        Case{
            "EmptyInnerRecordArray", R"({"data":[]})",
            R"(Error("invalid length 0, expected struct PriceData with 1 element", line: 1, column: 10))"},
        Case{
            "EmptyInnerArrayThenComma", R"([[],])",
            R"(Error("invalid length 0, expected struct PriceData with 1 element", line: 1, column: 3))"},
        // An inner failure is the one reported even when the outer record
        // would also fail.
        Case{"InnerFailureWins", R"({"data":{}, "data":1})",
             R"(Error("missing field `amount`", line: 1, column: 10))"}),
    sq::testing::CaseName());

// A scalar of the wrong type is read to its end before it is reported, so null as the amount gives
// column 18 + 4 = 22. A list or map is reported in front of its opening bracket, hence column 18
// for `[1]`, and its contents are not looked at. Exponents too large for 32 bits do not fail by
// themselves: with significand 0 or a negative exponent the value is a zero that keeps its sign,
// and only a non-zero significand with a positive exponent is out of range. Text in a message is
// escaped twice, once in the description and once in the rendering.
INSTANTIATE_TEST_SUITE_P(
    InvalidType, DocumentDecodeTest,
    ::testing::Values(
        Case{
            "StringForRecord", R"({"data":"abc"})",
            R"(Error("invalid type: string \"abc\", expected struct PriceData", line: 1, column: 13))"},
        Case{
            "EscapedStringForRecord", R"({"data":"a\"b\\\u00e9\n"})",
            "Error(\"invalid type: string \\\"a\\\\\\\"b\\\\\\\\\xc3\xa9\\\\n\\\", expected struct "
            "PriceData\", line: 1, column: 24)"},
        Case{
            "IntegerForRoot", "5",
            R"(Error("invalid type: integer `5`, expected struct ApiResponse", line: 1, column: 1))"},
        Case{"NullForRoot", " null ",
             R"(Error("invalid type: null, expected struct ApiResponse", line: 1, column: 5))"},
        Case{
            "IntegerForRecord", R"({"data":5})",
            R"(Error("invalid type: integer `5`, expected struct PriceData", line: 1, column: 9))"},
        Case{
            "TrueForRecord", R"({"data":true})",
            R"(Error("invalid type: boolean `true`, expected struct PriceData", line: 1, column: 12))"},
        Case{
            "DoubleForText", R"({"data":{"amount":12.5}})",
            R"(Error("invalid type: floating point `12.5`, expected a string", line: 1, column: 22))"},
        Case{"IntegerForText", R"({"data":{"amount":5}})",
             R"(Error("invalid type: integer `5`, expected a string", line: 1, column: 19))"},
        Case{"NullForText", R"({"data":{"amount":null}})",
             R"(Error("invalid type: null, expected a string", line: 1, column: 22))"},
        Case{"FalseForText", R"({"data":{"amount":false}})",
             R"(Error("invalid type: boolean `false`, expected a string", line: 1, column: 23))"},
        Case{
            "NegativeZero", R"({"data":{"amount":-0}})",
            R"(Error("invalid type: floating point `-0.0`, expected a string", line: 1, column: 20))"},
        Case{"SequenceForText", R"({"data":{"amount":[1]}})",
             R"(Error("invalid type: sequence, expected a string", line: 1, column: 18))"},
        Case{"MapForText", R"({"data":{"amount":  {"a":1}}})",
             R"(Error("invalid type: map, expected a string", line: 1, column: 20))"},
        Case{"MapInRecordArray", R"([{"amount":{}}])",
             R"(Error("invalid type: map, expected a string", line: 1, column: 11))"},
        Case{
            "TextInRecordArray", R"(["7"])",
            R"(Error("invalid type: string \"7\", expected struct PriceData", line: 1, column: 4))"},
        Case{"NumberOutOfRange", R"({"data":{"amount":1e400}})",
             R"(Error("number out of range", line: 1, column: 23))"},
        Case{"LongSignificandOutOfRange", "{\"data\":{\"amount\":1" + std::string(309, '0') + "}}",
             R"(Error("number out of range", line: 1, column: 328))"},
        Case{"ExponentDigitsOverflow", R"({"data":{"amount":1e2147483648}})",
             R"(Error("number out of range", line: 1, column: 30))"},
        Case{
            "ExponentDigitsOverflowWithZero", R"({"data":{"amount":0e21474836480}})",
            R"(Error("invalid type: floating point `0.0`, expected a string", line: 1, column: 31))"},
        Case{
            "NegativeExponentDigitsOverflow", R"({"data":{"amount":-5e-99999999999}})",
            R"(Error("invalid type: floating point `-0.0`, expected a string", line: 1, column: 33))"},
        Case{
            "LargestExponentWithoutOverflow", R"({"data":{"amount":1e-2147483647}})",
            R"(Error("invalid type: floating point `0.0`, expected a string", line: 1, column: 31))"}),
    sq::testing::CaseName());

// The described numbers: integers, doubles, and the layout of the double.
struct NumberCase {
  const char* name;
  // Placed in the body exactly as written, so it must be a complete JSON number; its length also
  // fixes the column expected.
  const char* number;
  // The middle of the message only. The test adds "invalid type: " before it and ", expected a
  // string" after it.
  const char* description;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

// A suite apart from DocumentDecodeTest because a parameterized fixture is bound to one parameter
// type, and these rows are NumberCase.
class DocumentNumberTest : public ::testing::TestWithParam<NumberCase> {};

// A number is never a valid amount, so each row ends in a type failure. That makes the error
// message a window onto how the reader classified the number and which double it computed.
TEST_P(DocumentNumberTest, DescribesAsTheAmount) {
  const std::string body = std::string(R"({"data":{"amount":)") + GetParam().number + "}}";
  // 18 is the length of `{"data":{"amount":`. The failure is placed right after the number's last
  // character, so "-1" gives column 20 and "1e400" would end at column 23; the closing brace that
  // ends the number is not counted.
  const std::size_t column = 18 + std::strlen(GetParam().number);
  EXPECT_EQ(outcome(decode(body)),
            std::string("Error(\"invalid type: ") + GetParam().description +
                ", expected a string\", line: 1, column: " + std::to_string(column) + ")");
}

// The first rows mark the borders between integer and floating point. 18446744073709551615 is the
// largest unsigned 64-bit value and -9223372036854775808 the smallest signed one; one step beyond
// either is described as a double. A fraction or an exponent also makes a double, even for a whole
// value: "1e2" is `100.0`. The later rows repeat the layout limits of append_double, now reached
// through parsing. "4.9e-324" is 49 * 10^-325, a power beyond the table, and still ends as the
// smallest subnormal, written 5e-324, instead of zero.
INSTANTIATE_TEST_SUITE_P(
    Numbers, DocumentNumberTest,
    ::testing::Values(
        NumberCase{"Zero", "0", "integer `0`"},
        NumberCase{"LargestUnsigned", "18446744073709551615", "integer `18446744073709551615`"},
        NumberCase{"BeyondUnsigned", "18446744073709551616",
                   "floating point `1.8446744073709552e19`"},
        NumberCase{"NegativeOne", "-1", "integer `-1`"},
        NumberCase{"SmallestSigned", "-9223372036854775808", "integer `-9223372036854775808`"},
        NumberCase{"BelowSigned", "-9223372036854775809", "floating point `-9.223372036854776e18`"},
        NumberCase{"NegativeBeyondUnsigned", "-18446744073709551616",
                   "floating point `-1.8446744073709552e19`"},
        NumberCase{"NegativeZeroFraction", "-0.0", "floating point `-0.0`"},
        NumberCase{"ExponentOnInteger", "1e2", "floating point `100.0`"},
        NumberCase{"CapitalExponent", "25E-1", "floating point `2.5`"},
        NumberCase{"SixteenDigitsPlain", "1e15", "floating point `1000000000000000.0`"},
        NumberCase{"SeventeenDigitsExponent", "1e16", "floating point `1e16`"},
        NumberCase{"SmallPlain", "0.00125", "floating point `0.00125`"},
        NumberCase{"SmallestPlain", "0.0001", "floating point `0.0001`"},
        NumberCase{"SmallPlainFourZeros", "0.00001", "floating point `0.00001`"},
        NumberCase{"SmallExponent", "0.000001", "floating point `1e-6`"},
        NumberCase{"SingleDigitExponent", "5e-7", "floating point `5e-7`"},
        NumberCase{"LargeSingleDigit", "1e30", "floating point `1e30`"},
        NumberCase{"LargeManyDigits", "1.5e300", "floating point `1.5e300`"},
        NumberCase{"ManyDigitsNegativeExponent", "-1.2345e-10", "floating point `-1.2345e-10`"},
        NumberCase{"PointAfterDigits", "123456.789", "floating point `123456.789`"},
        NumberCase{"ShortestDigits", "0.1", "floating point `0.1`"},
        NumberCase{"ShortestOfSum", "0.30000000000000004", "floating point `0.30000000000000004`"},
        NumberCase{"LargestDouble", "1.7976931348623157e308",
                   "floating point `1.7976931348623157e308`"},
        NumberCase{"Underflow", "1e-400", "floating point `0.0`"},
        NumberCase{"NegativeUnderflow", "-1e-400", "floating point `-0.0`"},
        NumberCase{"ZeroTimesHugeExponent", "0e999", "floating point `0.0`"},
        NumberCase{"SubnormalThroughSteps", "4.9e-324", "floating point `5e-324`"},
        // Scaling by the table rounds twice, where a correctly rounded reading
        // would give 9007199254740992.0.
        NumberCase{"TableMethodNotCorrectlyRounded", "9007199254740993.0",
                   "floating point `9007199254740994.0`"},
        // Digits beyond the 64-bit significand only shift the exponent or are
        // dropped.
        NumberCase{"LongIntegerPart", "123456789012345678901234567890",
                   "floating point `1.2345678901234568e29`"},
        NumberCase{"LongFraction", "0.123456789012345678901234567890",
                   "floating point `0.12345678901234568`"}),
    sq::testing::CaseName());

// ---- rendering and summary ---------------------------------------------------------------

TEST(DocumentErrorTest, RendersAndSummarises) {
  // The message holds quotes to tell the two forms apart: the debug form escapes them, the summary
  // copies the message unchanged. Column 0 is a legal position, the one right after a line feed.
  const DocumentError e("key must be a \"string\"", 3, 0);
  EXPECT_EQ(debug_string(e), R"(Error("key must be a \"string\"", line: 3, column: 0))");
  EXPECT_EQ(summary_string(e), "key must be a \"string\" at line 3 column 0");
}

// ---- nesting -------------------------------------------------------------------------------

std::string nested(std::size_t depth, std::string_view open, std::string_view inner,
                   std::string_view close) {
  std::string out;
  // Reserves the exact final size, so the million-level bodies grow without reallocating. For a
  // million pairs of "[" and "]" around "1" that is 1'000'000 * 2 + 1 bytes.
  out.reserve(depth * (open.size() + close.size()) + inner.size());
  for (std::size_t i = 0; i < depth; ++i) out += open;
  out += inner;
  // `close` is repeated as it stands, not mirrored, so a caller with a longer `open` has to give
  // the closers innermost first: `{"k":[` goes with `]}`.
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

TEST(DocumentDeepSkipTest, MillionDeepArraysAreSkipped) {
  // A million levels is far beyond the budget of 128 and beyond what one call per level could be
  // expected to fit on a thread's stack. The test passes only if skipping neither recurses per
  // level nor counts levels against the budget. "data" comes after the array, so the reader must
  // also find its way back to the outer record.
  const std::string body =
      "{\"x\":" + nested(1'000'000, "[", "1", "]") + ",\"data\":{\"amount\":\"9\"}}";
  EXPECT_EQ(outcome(decode(body)), ok("9"));
}

TEST(DocumentDeepSkipTest, MillionDeepMixedContainersAreSkipped) {
  // Each repeat opens an object and an array, so 500'000 of them make a million levels of
  // alternating kinds, with an empty object at the bottom. The skip must remember which kind each
  // level is to accept the right closer. Here the deep value sits inside the inner record, ahead
  // of the amount.
  const std::string body =
      "{\"data\":{\"x\":" + nested(500'000, "{\"k\":[", "{}", "]}") + ",\"amount\":\"9\"}}";
  EXPECT_EQ(outcome(decode(body)), ok("9"));
}

TEST(DocumentDeepSkipTest, UnclosedDeepNestingEndsAtEndOfInput) {
  // The end of input must be noticed with a million arrays still open. The column is the body's
  // full length, 5 bytes of `{"x":` plus 1'000'000 brackets, and the message names a list because
  // the innermost open container is an array.
  const std::string body = "{\"x\":" + std::string(1'000'000, '[');
  EXPECT_EQ(outcome(decode(body)),
            R"(Error("EOF while parsing a list", line: 1, column: 1000005))");
}

TEST(DocumentDeepSkipTest, WrongCloserDeepInside) {
  // 1000 repeats of an array around an object give 2000 levels. All of them close correctly except
  // the outermost, so its kind has to survive everything nested within it.
  const std::string body = "{\"x\":" + nested(1000, "[{\"a\":", "1", "}]") + "}";
  std::string broken = body;
  // The last byte closes the root object, so the one before it, at index size - 2, closes the
  // outermost array.
  broken[broken.size() - 2] = '}';  // the outermost ']' becomes '}'
  // The wrong closer counts as consumed, so the offset is one past its index, size - 1. The body
  // has no line feed, which makes the column equal to the offset.
  EXPECT_EQ(outcome(decode(broken)), "Error(\"expected `,` or `]`\", line: 1, column: " +
                                         std::to_string(broken.size() - 1) + ")");
}

// The real document has two record levels, far inside the budget; a smaller
// budget shows where it runs out.
TEST(DocumentDepthBudgetTest, RecordEnteredWithBudgetSpentFails) {
  const std::string body = R"({"data":{"amount":"1"}})";
  // Goes through the internal entry point because decode_price_document fixes the budget at 128.
  // The lambda borrows `body`, which outlives each call.
  auto run = [&](unsigned budget) {
    return outcome(detail::decode_with_budget(
        std::as_bytes(std::span<const char>(body.data(), body.size())), budget));
  };
  // Two is the exact need: one level for the root record and one for "data".
  EXPECT_EQ(run(2), ok("1"));
  // The root spends the only level, and the inner record fails once its opening brace, byte 9, has
  // been read.
  EXPECT_EQ(run(1), R"(Error("recursion limit exceeded", line: 1, column: 9))");
  // Even the root cannot be entered, so the failure comes right after the first brace and before
  // any key is read.
  EXPECT_EQ(run(0), R"(Error("recursion limit exceeded", line: 1, column: 1))");
}

TEST(DocumentDepthBudgetTest, SkippedValuesDoNotSpendTheBudget) {
  // 200 levels exceed even the standard budget of 128, and the call below allows just 2, the
  // minimum for the two records. Were skipped arrays charged, the budget would run out inside "x"
  // before "data" is reached.
  const std::string body = "{\"x\":" + nested(200, "[", "", "]") + ",\"data\":{\"amount\":\"1\"}}";
  EXPECT_EQ(outcome(detail::decode_with_budget(
                std::as_bytes(std::span<const char>(body.data(), body.size())), 2)),
            ok("1"));
}

// ---- positions ------------------------------------------------------------------------------

TEST(DocumentLocateTest, CountsLinesAndBytes) {
  // The offsets are: "ab" at 0 and 1, a line feed at 2, a carriage return at 3, a line feed at 4,
  // "cd" at 5 and 6, a two-byte character at 7 and 8, and a last line feed at 9. The body is 10
  // bytes long.
  const std::string body = "ab\n\r\ncd\xc3\xa9\n";
  auto at = [&](std::size_t offset) {
    const auto lc =
        detail::locate(std::as_bytes(std::span<const char>(body.data(), body.size())), offset);
    // Joins the pair as "line:column" so that one comparison covers both and a mismatch prints
    // readably.
    return std::to_string(lc.line) + ":" + std::to_string(lc.column);
  };
  EXPECT_EQ(at(0), "1:0");
  // The offset of a line feed still belongs to the line it ends; the next line starts one byte
  // later.
  EXPECT_EQ(at(2), "1:2");
  EXPECT_EQ(at(3), "2:0");
  EXPECT_EQ(at(4), "2:1");  // a carriage return is an ordinary byte
  EXPECT_EQ(at(5), "3:0");
  EXPECT_EQ(at(9), "3:4");  // columns count bytes, not characters
  // Offset 10 is the end of the body, a valid position that failures at the end of input use.
  // After a final line feed it is column 0 of a new, empty line.
  EXPECT_EQ(at(10), "4:0");
}

}  // namespace
}  // namespace sq::document
