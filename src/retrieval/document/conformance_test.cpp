// The public JSON parsing conformance files, placed where this document
// skips values (an unknown member) and where it decodes a text (the amount).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "retrieval/document/document_reader.h"
#include "retrieval/document/price_document.h"

namespace sq::document {
namespace {

namespace fs = std::filesystem;

struct Sample {
  std::string name;
  std::string bytes;
};

fs::path suite_dir() { return fs::path(SQ_TESTDATA_DIR) / "json-test-suite" / "test_parsing"; }

std::vector<Sample> load_samples() {
  std::vector<Sample> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(suite_dir(), ec)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.push_back(
        {entry.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {})});
  }
  std::sort(out.begin(), out.end(),
            [](const Sample& a, const Sample& b) { return a.name < b.name; });
  return out;
}

struct Decoded {
  std::expected<ApiResponse, DocumentError> result;
  std::size_t offset;  // of the failure, recovered from its line and column
};

// Decodes from an exact-size heap copy and maps the failure position back to
// an offset, checking that the position is a real one.
Decoded decode(const std::string& body) {
  auto copy = std::make_unique<std::byte[]>(body.size());
  std::memcpy(copy.get(), body.data(), body.size());
  std::span<const std::byte> bytes(copy.get(), body.size());
  Decoded d{decode_price_document(bytes), 0};
  if (!d.result) {
    std::size_t line_start = 0;
    for (std::uint64_t line = 1; line < d.result.error().line(); ++line) {
      line_start = body.find('\n', line_start);
      EXPECT_NE(line_start, std::string::npos) << "line beyond the body";
      if (line_start == std::string::npos) return d;
      ++line_start;
    }
    d.offset = line_start + d.result.error().column();
    EXPECT_LE(d.offset, body.size());
    const auto back = detail::locate(bytes, d.offset);
    EXPECT_EQ(back.line, d.result.error().line());
    EXPECT_EQ(back.column, d.result.error().column());
  }
  return d;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

class DocumentConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    samples_ = load_samples();
    ASSERT_FALSE(samples_.empty()) << "JSON conformance files not found in " << suite_dir()
                                   << " (tests/data in the repository, or SQ_TESTDATA_DIR)";
  }
  std::vector<Sample> samples_;
};

// Last member: the file is followed only by the closing brace, so a file with
// trailing garbage still leaves that garbage where a "," or "}" is due.
const std::string kLastPrefix = R"({"data":{"amount":"1"},"x":)";
// First member: the rest of the document follows the file.
const std::string kFirstPrefix = R"({"x":)";
const std::string kFirstSuffix = R"(,"data":{"amount":"1"}})";

TEST_F(DocumentConformanceTest, AcceptedFilesAreSkipped) {
  int count = 0;
  for (const auto& s : samples_) {
    if (!starts_with(s.name, "y_")) continue;
    ++count;
    for (const std::string& body :
         {kLastPrefix + s.bytes + "}", kFirstPrefix + s.bytes + kFirstSuffix}) {
      const Decoded d = decode(body);
      ASSERT_TRUE(d.result.has_value()) << s.name << ": " << debug_string(d.result.error());
      EXPECT_EQ(d.result->data.amount, "1") << s.name;
    }
  }
  EXPECT_GT(count, 90);
}

TEST_F(DocumentConformanceTest, RejectedFilesFailInsideTheFile) {
  int count = 0;
  for (const auto& s : samples_) {
    if (!starts_with(s.name, "n_")) continue;
    ++count;
    {
      const std::string body = kLastPrefix + s.bytes + "}";
      const Decoded d = decode(body);
      ASSERT_FALSE(d.result.has_value()) << s.name << " accepted";
      // The fault lies in the file's bytes or at the brace right after them.
      EXPECT_GE(d.offset, kLastPrefix.size()) << s.name;
      EXPECT_LE(d.offset, kLastPrefix.size() + s.bytes.size() + 1) << s.name;
    }
    {
      const std::string body = kFirstPrefix + s.bytes + kFirstSuffix;
      const Decoded d = decode(body);
      EXPECT_FALSE(d.result.has_value()) << s.name << " accepted as first member";
    }
  }
  EXPECT_GT(count, 180);
}

TEST_F(DocumentConformanceTest, ImplementationDefinedFilesDecodeOrFailCleanly) {
  for (const auto& s : samples_) {
    if (!starts_with(s.name, "i_")) continue;
    const Decoded d = decode(kLastPrefix + s.bytes + "}");
    if (d.result) {
      EXPECT_EQ(d.result->data.amount, "1") << s.name;
    }
  }
}

// The string files (those of the suite's string category) turned into the
// amount: the file's one-element array, if it is one, gives way to the amount.
std::string as_amount_body(const std::string& file) {
  const auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t b = 0, e = file.size();
  while (b < e && is_ws(file[b])) ++b;
  while (e > b && is_ws(file[e - 1])) --e;
  std::string inner = file;
  if (e - b >= 2 && file[b] == '[' && file[e - 1] == ']') inner = file.substr(b + 1, e - b - 2);
  return R"({"data":{"amount":)" + inner + "}}";
}

TEST_F(DocumentConformanceTest, StringFilesAsTheAmount) {
  int count = 0;
  for (const auto& s : samples_) {
    if (s.name.find("_string_") != 1) continue;
    ++count;
    const Decoded d = decode(as_amount_body(s.bytes));
    if (starts_with(s.name, "y_")) {
      ASSERT_TRUE(d.result.has_value()) << s.name << ": " << debug_string(d.result.error());
      EXPECT_TRUE(is_valid_utf8(d.result->data.amount)) << s.name;
      // Without escapes the amount is the file's text between the quotes.
      const std::size_t open = s.bytes.find('"'), close = s.bytes.rfind('"');
      if (s.bytes.find('\\') == std::string::npos) {
        EXPECT_EQ(d.result->data.amount, s.bytes.substr(open + 1, close - open - 1)) << s.name;
      }
    } else {
      // The n_ files break the grammar; the i_ ones carry lone surrogates,
      // invalid UTF-8 or UTF-16, none of which an amount may hold.
      EXPECT_FALSE(d.result.has_value()) << s.name << " accepted as " << d.result->data.amount;
    }
  }
  EXPECT_GT(count, 80);
}

// Spot checks of what the escaped string files decode to.
TEST_F(DocumentConformanceTest, EscapedStringFilesDecodeToTheirCharacters) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"y_string_accepted_surrogate_pair.json", "\xf0\x90\x90\xb7"},
      {"y_string_allowed_escapes.json", "\"\\/\b\f\n\r\t"},
      {"y_string_backslash_and_u_escaped_zero.json", std::string("\\u0000")},
      {"y_string_null_escape.json", std::string(1, '\0')},
      {"y_string_surrogates_U+1D11E_MUSICAL_SYMBOL_G_CLEF.json", "\xf0\x9d\x84\x9e"},
      {"y_string_unicode_escaped_double_quote.json", "\""},
  };
  for (const auto& [name, amount] : expected) {
    auto it = std::find_if(samples_.begin(), samples_.end(),
                           [&](const Sample& s) { return s.name == name; });
    ASSERT_NE(it, samples_.end()) << name;
    const Decoded d = decode(as_amount_body(it->bytes));
    ASSERT_TRUE(d.result.has_value()) << name;
    EXPECT_EQ(d.result->data.amount, amount) << name;
  }
}

}  // namespace
}  // namespace sq::document
