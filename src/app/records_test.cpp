/*
 * Pins the exact text of the failure records and the ownership rules of the handle that carries
 * them. Records are built directly, without parsing or converting an amount, and compared through
 * their debug and summary renderings. The handle tests then check that wrapping keeps a record's
 * concrete type and releases it once. The last table sends wrapped records through the failure
 * report and compares what arrives on descriptor 2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "app/amount.h"
#include "app/parse_float.h"
#include "app/process_frame.h"
#include "app/run_failure.h"
#include "app/testing/capture_fd.h"
#include "base/debug_writer.h"
#include "base/io_error.h"
#include "base/testing/case_name.h"

namespace sq::app {
namespace {

TEST(ParseFloatErrorTest, Renderings) {
  ParseFloatError empty(ParseFloatErrorKind::Empty);
  ParseFloatError invalid(ParseFloatErrorKind::Invalid);
  EXPECT_EQ(debug_string(empty), "ParseFloatError { kind: Empty }");
  EXPECT_EQ(debug_string(invalid), "ParseFloatError { kind: Invalid }");
  EXPECT_EQ(summary_string(empty), "cannot parse float from empty string");
  EXPECT_EQ(summary_string(invalid), "invalid float literal");
  // The renderings would stay the same if the enumerators were renumbered or widened, so the
  // numbers and the one-byte size are checked separately.
  EXPECT_EQ(static_cast<int>(ParseFloatErrorKind::Empty), 0);
  EXPECT_EQ(static_cast<int>(ParseFloatErrorKind::Invalid), 1);
  EXPECT_EQ(sizeof(ParseFloatErrorKind), 1u);
}

struct OutOfRangeRendering {
  const char* name;
  double value;
  std::string debug;
};
// Found by GoogleTest through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const OutOfRangeRendering& c, std::ostream* os) { *os << c.name; }

class AmountOutOfRangeRenderingTest : public ::testing::TestWithParam<OutOfRangeRendering> {};

TEST_P(AmountOutOfRangeRenderingTest, ShowsTheShortestScientificText) {
  AmountOutOfRange record(GetParam().value);
  EXPECT_EQ(debug_string(record), GetParam().debug);
}

TEST(AmountOutOfRangeSummaryTest, NamesTheValue) {
  EXPECT_EQ(summary_string(AmountOutOfRange(1e19)), "amount out of the signed 64-bit range: 1e+19");
}

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The record takes any double without a range check, so rows are picked for their text. The
// smallest normal value would fit the integer range, yet its negative gives a 24-character
// rendering: sign, 17 digits, point and "e-308". For 2^63, 9223372036854775808, 16 digits are
// enough to read the same double back. Comparing text also lets the NaN rows work, since NaN
// equals nothing, and shows that its sign is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, AmountOutOfRangeRenderingTest,
    ::testing::Values(
        OutOfRangeRendering{"Nan", kNan, "AmountOutOfRange { value: nan }"},
        OutOfRangeRendering{"MinusNan", -kNan, "AmountOutOfRange { value: -nan }"},
        OutOfRangeRendering{"Infinity", kInfinity, "AmountOutOfRange { value: inf }"},
        OutOfRangeRendering{"MinusInfinity", -kInfinity, "AmountOutOfRange { value: -inf }"},
        OutOfRangeRendering{"OneE19", 1e19, "AmountOutOfRange { value: 1e+19 }"},
        OutOfRangeRendering{"MinusNinePointThreeE18", -9.3e18,
                            "AmountOutOfRange { value: -9.3e+18 }"},
        OutOfRangeRendering{"TwoTo63", 0x1p63, "AmountOutOfRange { value: 9.223372036854776e+18 }"},
        OutOfRangeRendering{"LongestText", -std::numeric_limits<double>::min(),
                            "AmountOutOfRange { value: -2.2250738585072014e-308 }"},
        OutOfRangeRendering{"LargestFinite", -std::numeric_limits<double>::max(),
                            "AmountOutOfRange { value: -1.7976931348623157e+308 }"}),
    sq::testing::CaseName());

TEST(RunFailureTest, TakesWhicheverRecordTheVariantHolds) {
  RunFailure parse{AmountFailure(ParseFloatError(ParseFloatErrorKind::Empty))};
  EXPECT_EQ(debug_string(parse), "ParseFloatError { kind: Empty }");
  // The cast succeeds only if the handle holds the record itself, neither sliced to its base nor
  // still wrapped in the variant.
  EXPECT_NE(dynamic_cast<const ParseFloatError*>(&parse.record()), nullptr);
  RunFailure range{AmountFailure(AmountOutOfRange(1e19))};
  EXPECT_EQ(debug_string(range), "AmountOutOfRange { value: 1e+19 }");
  EXPECT_NE(dynamic_cast<const AmountOutOfRange*>(&range.record()), nullptr);
}

TEST(RunFailureTest, RendersTheRecordItHolds) {
  // Copy-initialization compiles only while the converting constructor stays implicit, which lets
  // a record stand wherever a RunFailure is expected.
  RunFailure parse = ParseFloatError(ParseFloatErrorKind::Invalid);
  EXPECT_EQ(debug_string(parse), "ParseFloatError { kind: Invalid }");
  EXPECT_EQ(summary_string(parse), "invalid float literal");

  RunFailure io(IoError::os(32));
  EXPECT_EQ(debug_string(io), "Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" }");
  EXPECT_NE(dynamic_cast<const IoError*>(&io.record()), nullptr);

  RunFailure moved = std::move(io);
  // Only the new handle is read after the move: rendering goes straight through the held pointer,
  // with no check for a moved-from handle.
  EXPECT_EQ(summary_string(moved), "Broken pipe (os error 32)");
}

// Counts live instances, to show the handle releases its record.
class CountedRecord final : public Failure {
 public:
  explicit CountedRecord(int& live) : live_(&live) { ++*live_; }
  // A moved-from record is still destroyed and still decrements, so the move has to count as a
  // construction or the total would fall below zero.
  CountedRecord(CountedRecord&& o) noexcept : live_(o.live_) { ++*live_; }
  ~CountedRecord() override { --*live_; }
  void debug(DebugWriter& w) const override { w.word("Counted"); }
  void summary(std::string& out) const override { out += "counted"; }

 private:
  int* live_;
};

TEST(RunFailureTest, ReleasesTheRecordWhenDropped) {
  int live = 0;
  {
    // The temporary makes the count 1, the record moved into the handle makes it 2, and the end of
    // the temporary brings it back to 1.
    RunFailure f = CountedRecord(live);
    EXPECT_EQ(live, 1);
    RunFailure g = std::move(f);
    // Moving the handle passes on the pointer and constructs no record, so the count stays put.
    EXPECT_EQ(live, 1);
  }
  EXPECT_EQ(live, 0);
}

struct ReportCase {
  const char* name;
  // A function and not a ready failure, because RunFailure can only be moved while test parameters
  // are copied.
  RunFailure (*make)();
  std::string expected;
};
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class FailureReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReportTest, WritesOneLine) {
  RunFailure failure = GetParam().make();
  // Has to be in place before the report, which writes directly on the descriptor and not through
  // a stream.
  testing::CapturedFd err(2);
  report_failure(failure);
  EXPECT_EQ(err.text(), GetParam().expected);
}

// In the last row the debug rendering escapes the line feed inside the message, so the only real
// one is the terminator that report_failure appends.
INSTANTIATE_TEST_SUITE_P(
    Records, FailureReportTest,
    ::testing::Values(
        ReportCase{"EmptyAmount",
                   [] { return RunFailure(ParseFloatError(ParseFloatErrorKind::Empty)); },
                   "Error: ParseFloatError { kind: Empty }\n"},
        ReportCase{"InvalidAmount",
                   [] { return RunFailure(ParseFloatError(ParseFloatErrorKind::Invalid)); },
                   "Error: ParseFloatError { kind: Invalid }\n"},
        ReportCase{"AmountOutOfRange", [] { return RunFailure(AmountOutOfRange(-kInfinity)); },
                   "Error: AmountOutOfRange { value: -inf }\n"},
        ReportCase{"MessageWithLineFeed", [] { return RunFailure(MessageFailure("two\nlines")); },
                   "Error: \"two\\nlines\"\n"}),
    sq::testing::CaseName());

}  // namespace
}  // namespace sq::app
