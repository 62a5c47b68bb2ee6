// The public URL conformance cases, read at run time from SQ_TESTDATA_DIR
// (tests/data in the repository); missing data is a failure.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "retrieval/url/testing/test_json.h"
#include "retrieval/url/url.h"
#include "retrieval/url/url_parts.h"

namespace sq::url {
namespace {

using testing::JsonReader;
using testing::JsonValue;

// The views may point at temporaries such as std::to_string(row), which live until the end of the
// calling expression. The bytes are copied into out before that.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::optional<JsonValue> load(const std::string& name) {
  // Binary mode keeps the bytes as stored, with no newline translation on platforms that do it.
  std::ifstream f(cat({SQ_TESTDATA_DIR, "/wpt-url/", name}), std::ios::binary);
  // A file that can't be opened gives nullopt, which the tests' ASSERT on has_value() turns into a
  // failure, not a skip.
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return JsonReader(ss.str()).read();
}

// A printable form of a case input for failure messages.
std::string show(std::string_view s) {
  std::string out;
  // Reading as unsigned char matters: with a signed char, bytes from 0x80 up would be negative and
  // pass the c < 0x20 test. As it is, UTF-8 text goes through unchanged and a tab becomes \x09.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A missing base and a JSON null both mean that input is parsed alone. A base that doesn't parse
// returns its own error, so a row expecting failure is met by either a bad base or a bad input.
std::expected<Url, UrlError> parse_case(const std::string& input, const JsonValue* base) {
  if (base == nullptr || base->is_null()) return Url::parse(input);
  auto b = Url::parse(base->text);
  if (!b) return std::unexpected(b.error());
  return Url::parse(input, *b);
}

TEST(UrlConformanceTest, UrlTestData) {
  auto data = load("urltestdata.json");
  ASSERT_TRUE(data.has_value()) << "wpt-url/urltestdata.json not found under " << SQ_TESTDATA_DIR;
  ASSERT_EQ(data->type, JsonValue::Type::Array);
  int cases = 0;
  for (std::size_t row = 0; row < data->items.size(); ++row) {
    const JsonValue& c = data->items[row];
    if (c.type != JsonValue::Type::Object) continue;  // a comment line
    ++cases;
    const std::string& input = c.get("input")->text;
    const JsonValue* base = c.get("base");
    // The trace is attached to every failure reported until this iteration ends, so the checks
    // below needn't repeat the row.
    SCOPED_TRACE(cat({"row ", std::to_string(row), " input \"", show(input), "\" base ",
                      base && base->is_string() ? cat({"\"", show(base->text), "\""}) : "null"}));
    auto parsed = parse_case(input, base);
    if (const JsonValue* failure = c.get("failure"); failure && failure->boolean) {
      // The streamed message is evaluated only when the check fails, so href() is never called on
      // an error result.
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << "failed with " << parsed.error().name();
    UrlParts p = api_parts(*parsed);
    // Each name is both the key of the expected value in the row and the label in failure output.
    // The pointers refer into p, which must outlive this array.
    const std::pair<const char*, const std::string*> fields[] = {
        {"href", &p.href},         {"protocol", &p.protocol}, {"username", &p.username},
        {"password", &p.password}, {"host", &p.host},         {"hostname", &p.hostname},
        {"port", &p.port},         {"pathname", &p.pathname}, {"search", &p.search},
        {"hash", &p.hash},
    };
    for (const auto& [name, value] : fields) {
      const JsonValue* want = c.get(name);
      ASSERT_NE(want, nullptr) << name;
      // Both sides go through show so that control characters are readable in the mismatch report.
      EXPECT_EQ(show(*value), show(want->text)) << name;
    }
    // The serialization parses back to itself.
    auto again = Url::parse(p.href);
    ASSERT_TRUE(again.has_value()) << "href does not parse: " << p.href;
    EXPECT_EQ(again->href(), p.href);
  }
  // The floor stops a truncated or nearly empty data file from passing without testing much. Rows
  // that expect failure count too.
  EXPECT_GT(cases, 800);
}

TEST(UrlConformanceTest, ToAscii) {
  auto data = load("toascii.json");
  ASSERT_TRUE(data.has_value()) << "wpt-url/toascii.json not found under " << SQ_TESTDATA_DIR;
  ASSERT_EQ(data->type, JsonValue::Type::Array);
  int cases = 0;
  for (const JsonValue& c : data->items) {
    if (c.type != JsonValue::Type::Object) continue;
    ++cases;
    const std::string& input = c.get("input")->text;
    const JsonValue* output = c.get("output");
    SCOPED_TRACE(cat({"input \"", show(input), "\""}));
    // The input stands where the host goes. The fixed "/x" after it lets the path check below
    // notice an input that spills out of the host.
    auto parsed = Url::parse(cat({"https://", input, "/x"}));
    // A null output marks a host that must be rejected.
    if (output->is_null()) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << "failed with " << parsed.error().name();
    EXPECT_EQ(parsed->host_str().value_or("<none>"), output->text);
    EXPECT_EQ(parsed->path(), "/x");
    EXPECT_EQ(parsed->href(), cat({"https://", output->text, "/x"}));
  }
  EXPECT_GT(cases, 50);
}

TEST(UrlConformanceTest, PercentEncodingUtf8) {
  auto data = load("percent-encoding.json");
  ASSERT_TRUE(data.has_value()) << "wpt-url/percent-encoding.json not found under "
                                << SQ_TESTDATA_DIR;
  int cases = 0;
  for (const JsonValue& c : data->items) {
    if (c.type != JsonValue::Type::Object) continue;
    // The output object is keyed by encoding name; only the utf-8 result is compared, and rows
    // without one are skipped uncounted.
    const JsonValue* utf8 = c.get("output")->get("utf-8");
    if (utf8 == nullptr) continue;
    ++cases;
    const std::string& input = c.get("input")->text;
    SCOPED_TRACE(cat({"input \"", show(input), "\""}));
    // One parse covers both the query and the fragment, which must encode the input identically.
    // The first '#' ends the query, so this layout relies on inputs that contain none.
    auto parsed = Url::parse(cat({"https://doesnotmatter.invalid/?", input, "#", input}));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->query().value_or("<none>"), utf8->text);
    EXPECT_EQ(parsed->fragment().value_or("<none>"), utf8->text);
  }
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace sq::url
