/*
 * These tests push chunked bodies through ChunkDecoder and compare one line of text per case. A
 * single table of inputs and expected outcomes is replayed with three ways of cutting the input:
 * whole, in two pieces, and byte by byte. The expected text is the same for each way, so the
 * result may not depend on where a read happens to end. Two further tests go round the table: one
 * checks where the returned data lies in memory, the other how failures map to kinds and texts.
 */
#include "retrieval/http1/chunk_decoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/failure.h"

namespace sq::http1 {
namespace {

// Runs the decoder over the pieces as the driver does (whatever a call leaves
// unconsumed is fed again) and, if `eof`, ends the input. The outcome reads:
//   "data=<bytes> end consumed=N", "data=<bytes> fail <IoError rendering>",
//   "data=<bytes> more", or "data=<bytes> eof-ok" (the end of input was no failure).
std::string run(const std::vector<std::string_view>& pieces, bool eof) {
  // One decoder serves all pieces of a run, so its state has to carry over a cut even in the
  // middle of a size line or a CR LF pair.
  ChunkDecoder d;
  std::string data;
  std::size_t consumed = 0;
  for (auto piece : pieces) {
    // Each piece gets a heap block of exactly its own size, freed before the next piece. A memory
    // checker can then catch a read past the end, or a use of bytes kept from an earlier piece.
    auto exact = std::make_unique<std::byte[]>(piece.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!piece.empty()) std::memcpy(exact.get(), piece.data(), piece.size());
    std::span<const std::byte> in(exact.get(), piece.size());
    while (!in.empty()) {
      ChunkStep s = d.decode(in);
      // This has to come before the pointer check and subspan below, as both need consumed to lie
      // within the input.
      if (s.consumed > in.size()) return "consumed past the input";
      if (!s.data.empty()) {
        // Data must end exactly where the consumed bytes end, so a call that yields data stops
        // right behind it: for "5\r\nhello\r\n" that is 3 + 5 = 8 bytes, with the CR left for the
        // next call.
        if (s.data.data() < in.data() || s.data.data() + s.data.size() != in.data() + s.consumed) {
          return "data outside the input";
        }
        data.append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
      }
      consumed += s.consumed;
      if (s.failure) return "data=" + data + " fail " + debug_string(to_io_error(*s.failure));
      // Returning here leaves the rest of the piece uncounted, so "0\r\n\r\nEXTRA" reports
      // consumed=5.
      if (s.end) return "data=" + data + " end consumed=" + std::to_string(consumed);
      // Without failure or end, a call that consumes nothing would repeat forever; this text
      // matches no row, so the test fails instead of hanging.
      if (s.consumed == 0) return "no progress";
      in = in.subspan(s.consumed);
    }
  }
  if (!eof) return "data=" + data + " more";
  auto f = d.on_eof();
  if (!f) return "data=" + data + " eof-ok";
  return "data=" + data + " fail " + debug_string(to_io_error(*f));
}

// The text must match what debug_string renders character for character, since outcomes are
// compared as whole strings.
std::string invalid_input(const char* m) {
  return std::string("fail Custom { kind: InvalidInput, error: \"") + m + "\" }";
}
std::string invalid_data(const char* m) {
  return std::string("fail Custom { kind: InvalidData, error: \"") + m + "\" }";
}
// Expected for an end of input anywhere outside chunk data, not just in a size line: the rows also
// use it before the CR or LF after data, in a trailer and before the final LF.
const std::string kEofSizeLine =
    "fail Custom { kind: UnexpectedEof, error: \"unexpected EOF during chunk size line\" }";
// Expected only while data bytes are still owed, as in "5\r\nhel"; once all five have come, the
// other text applies.
const std::string kEofData = "fail Custom { kind: UnexpectedEof, error: IncompleteBody }";

struct Row {
  std::string name;
  std::string input;
  bool eof;
  std::string expected;
};

std::vector<Row> rows() {
  // Extension bytes are counted over the whole body, not per line: 8000 + 8383 = 16383 passes,
  // 8000 + 8384 = 16384 fails. The semicolon that opens an extension is not counted, but a later
  // one in the same extension is.
  std::string ext8000(8000, 'e');
  std::vector<Row> r = {
      {"one_chunk", "5\r\nhello\r\n0\r\n\r\n", false, "data=hello end consumed=15"},
      {"extension", "5;x=y\r\nhello\r\n0\r\n\r\n", false, "data=hello end consumed=19"},
      {"trailer_discarded", "0\r\nfoo: bar\r\n\r\n", false, "data= end consumed=15"},
      {"two_trailers", "0\r\na: 1\r\nb: 2\r\n\r\n", false, "data= end consumed=17"},
      {"trailer_bare_lf_kept_in_trailer", "0\r\na\nb\r\n\r\n", false, "data= end consumed=10"},
      {"several_chunks", "3\r\nabc\r\n2\r\nde\r\n1\r\nf\r\n0\r\n\r\n", false,
       "data=abcdef end consumed=26"},
      {"hex_digits", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n", false,
       "data=0123456789abcdefghijk end consumed=36"},
      {"leading_zeros", "0005\r\nhello\r\n000\r\n\r\n", false, "data=hello end consumed=20"},
      {"size_blanks", "5 \t \r\nhello\r\n0\t\r\n\r\n", false, "data=hello end consumed=19"},
      {"blank_then_extension", "5 ;a\r\nhello\r\n0\r\n\r\n", false, "data=hello end consumed=18"},
      {"empty_extension", "5;\r\nhello\r\n0;\r\n\r\n", false, "data=hello end consumed=17"},
      {"data_with_crlf_inside", "4\r\n\r\n\r\n\r\n0\r\n\r\n", false,
       "data=\r\n\r\n end consumed=14"},
      {"bytes_after_end_left", "0\r\n\r\nEXTRA", false, "data= end consumed=5"},
      {"max_size_needs_more", "ffffffffffffffff\r\nab", false, "data=ab more"},
      // After the last chunk only CR LF ends the body; a bare LF starts a trailer line.
      {"bare_lf_after_last_chunk", "0\r\n\n", true, "data= " + kEofSizeLine},
      {"bare_lf_after_last_chunk_then_crlf", "0\r\n\n\r\n", false, "data= more"},

      {"missing_size_digit", "\r\n", false,
       "data= " + invalid_input("Invalid chunk size line: missing size digit")},
      {"missing_size_after_chunk", "1\r\na\r\nx", false,
       "data=a " + invalid_input("Invalid chunk size line: missing size digit")},
      {"blank_before_size", " 5\r\nhello\r\n0\r\n\r\n", false,
       "data= " + invalid_input("Invalid chunk size line: missing size digit")},
      {"tab_before_size_after_chunk", "1\r\na\r\n\t0\r\n\r\n", false,
       "data=a " + invalid_input("Invalid chunk size line: missing size digit")},
      {"overflow", "10000000000000000\r\n", false,
       "data= " + invalid_data("invalid chunk size: overflow")},
      {"overflow_last_digit", "1fffffffffffffff0\r\n", false,
       "data= " + invalid_data("invalid chunk size: overflow")},
      {"invalid_size", "5x\r\n", false,
       "data= " + invalid_input("Invalid chunk size line: Invalid Size")},
      {"size_bare_lf", "5\nhello", false,
       "data= " + invalid_input("Invalid chunk size line: Invalid Size")},
      {"invalid_lws", "5 x\r\n", false,
       "data= " + invalid_input("Invalid chunk size linear white space")},
      // A hex digit after a blank is not more of the size: "3 d" is not 0x3d.
      {"hex_digit_after_blank", "3 d\r\nabc\r\n0\r\n\r\n", false,
       "data= " + invalid_input("Invalid chunk size linear white space")},
      {"lws_bare_lf", "5 \n", false,
       "data= " + invalid_input("Invalid chunk size linear white space")},
      {"extension_newline", "5;a\nb", false,
       "data= " + invalid_data("invalid chunk extension contains newline")},
      {"size_lf", "5\rx", false, "data= " + invalid_input("Invalid chunk size LF")},
      {"body_cr", "5\r\nhelloX", false, "data=hello " + invalid_input("Invalid chunk body CR")},
      {"body_bare_lf", "5\r\nhello\n", false,
       "data=hello " + invalid_input("Invalid chunk body CR")},
      {"body_lf", "5\r\nhello\rX", false, "data=hello " + invalid_input("Invalid chunk body LF")},
      {"trailer_lf", "0\r\nfoo\rX", false, "data= " + invalid_input("Invalid trailer end LF")},
      {"end_lf", "0\r\n\rX", false, "data= " + invalid_input("Invalid chunk end LF")},

      {"extensions_16383_over_two_lines",
       "1;" + ext8000 + "\r\na\r\n0;" + std::string(8383, 'e') + "\r\n\r\n", false, ""},
      {"extensions_16384_over_two_lines",
       "1;" + ext8000 + "\r\na\r\n0;" + std::string(8384, 'e') + "\r\n\r\n", false,
       "data=a " + invalid_data("chunk extensions over limit")},
      {"extensions_16384_one_line", "1;" + std::string(16384, 'e') + "\r\n", false,
       "data= " + invalid_data("chunk extensions over limit")},
      {"extensions_16383_one_line", "1;" + std::string(16383, 'e') + "\r\nz\r\n0\r\n\r\n", false,
       "data=z end consumed=" + std::to_string(2 + 16383 + 2 + 3 + 5)},
      {"second_semicolon_counts", "1;" + std::string(16382, 'e') + ";\r\nz\r\n0;x\r\n\r\n", false,
       "data=z " + invalid_data("chunk extensions over limit")},

      {"eof_before_anything", "", true, "data= " + kEofSizeLine},
      {"eof_in_size", "5", true, "data= " + kEofSizeLine},
      {"eof_in_extension", "5;a", true, "data= " + kEofSizeLine},
      {"eof_before_size_lf", "5\r", true, "data= " + kEofSizeLine},
      {"eof_in_data", "5\r\nhel", true, "data=hel " + kEofData},
      {"eof_at_data_start", "5\r\n", true, "data= " + kEofData},
      {"eof_before_body_cr", "5\r\nhello", true, "data=hello " + kEofSizeLine},
      {"eof_before_body_lf", "5\r\nhello\r", true, "data=hello " + kEofSizeLine},
      {"eof_in_trailer", "0\r\nfoo", true, "data= " + kEofSizeLine},
      {"eof_before_end_lf", "0\r\n\r", true, "data= " + kEofSizeLine},
  };
  // The terms follow the input in order: "1;", 8000 extension bytes, CR LF, "a", CR LF, "0;", 8383
  // extension bytes, CR LF, CR LF, together 16396.
  std::size_t len16383 = 2 + 8000 + 2 + 1 + 2 + 2 + 8383 + 2 + 2;
  for (auto& row : r) {
    // The row is found by name; if it is renamed here or in the table alone, its expected text
    // stays empty and the tests fail.
    if (row.name == "extensions_16383_over_two_lines") {
      row.expected = "data=a end consumed=" + std::to_string(len16383);
    }
  }
  return r;
}

TEST(Http1ChunkDecoderTest, WholeInput) {
  for (const auto& row : rows()) {
    EXPECT_EQ(run({row.input}, row.eof), row.expected) << row.name;
  }
}

TEST(Http1ChunkDecoderTest, EverySplitGivesTheSameOutcome) {
  for (const auto& row : rows()) {
    std::string_view in = row.input;
    // Each split decodes the whole input again, so long inputs are cut at every 97th position
    // only, about 170 runs for 16396 bytes. ByteByByte still puts a cut at each of their
    // positions.
    std::size_t step = in.size() > 4096 ? 97 : 1;
    // Both ends are included, so an empty first or second piece is tried too.
    for (std::size_t at = 0; at <= in.size(); at += step) {
      ASSERT_EQ(run({in.substr(0, at), in.substr(at)}, row.eof), row.expected)
          << row.name << " split at " << at;
    }
  }
}

TEST(Http1ChunkDecoderTest, ByteByByte) {
  for (const auto& row : rows()) {
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < row.input.size(); ++i) {
      // The view is taken before substr because std::string::substr would return a temporary,
      // leaving the stored view dangling.
      pieces.push_back(std::string_view(row.input).substr(i, 1));
    }
    EXPECT_EQ(run(pieces, row.eof), row.expected) << row.name;
  }
}

// One call passes over the size line and returns the whole chunk's data: 3 + 6 = 9 bytes consumed,
// with the CR after the data still to be read.
TEST(Http1ChunkDecoderTest, DataIsASliceOfTheInput) {
  ChunkDecoder d;
  std::string in = "6\r\nabcdef\r\n0\r\n\r\n";
  ChunkStep s = d.decode(in);
  ASSERT_EQ(s.data.size(), 6u);
  // Equal addresses prove that nothing was copied. The driver relies on this when it subtracts its
  // buffer's start from the data pointer to find the offset of a chunk's data.
  EXPECT_EQ(reinterpret_cast<const char*>(s.data.data()), in.data() + 3);
  EXPECT_EQ(s.consumed, 9u);
  EXPECT_EQ(d.state(), ChunkDecoderState::BodyCr);
  EXPECT_EQ(d.remaining(), 0u);
}

TEST(Http1ChunkDecoderTest, FailureKindsAndTexts) {
  EXPECT_EQ(failure_kind(ChunkFailure::SizeOverflow), IoErrorKind::InvalidData);
  EXPECT_EQ(failure_kind(ChunkFailure::InvalidEndLf), IoErrorKind::InvalidInput);
  EXPECT_EQ(failure_kind(ChunkFailure::EofInData), IoErrorKind::UnexpectedEof);
  // The table cannot cover this text, because the rendering of this failure shows IncompleteBody
  // in place of a message.
  EXPECT_EQ(failure_message(ChunkFailure::EofInData), "end of file before message length reached");
}

}  // namespace
}  // namespace sq::http1
