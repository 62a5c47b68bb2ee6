#include "retrieval/document/price_document.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/debug_writer.h"
#include "retrieval/document/document_reader.h"
#include "retrieval/document/number_value.h"
#include "retrieval/document/text_scan.h"
#include "retrieval/document/utf8_check.h"

namespace sq::document {

void DocumentError::debug(DebugWriter& w) const {
  // The record renders as a tuple whose last two elements carry labels.
  w.begin_tuple("Error");
  w.element();
  w.text(message_);
  w.element();
  w.word("line: ");
  w.integer(line_);
  w.element();
  w.word("column: ");
  w.integer(column_);
  w.end();
}

void DocumentError::summary(std::string& out) const {
  out += message_;
  out += " at line ";
  out += std::to_string(line_);
  out += " column ";
  out += std::to_string(column_);
}

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The two record shapes and the texts their messages use.
struct RecordShape {
  std::string_view member;
  std::string_view expected;
  std::string_view expected_one;
};
constexpr RecordShape kApiResponseShape{"data", "struct ApiResponse",
                                        "struct ApiResponse with 1 element"};
constexpr RecordShape kPriceDataShape{"amount", "struct PriceData",
                                      "struct PriceData with 1 element"};
constexpr std::string_view kTextExpected = "a string";

constexpr bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

constexpr bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Significand gathering stops before the digit that would overflow 64 bits.
constexpr bool significand_fits(std::uint64_t s, unsigned digit) {
  return s < 1844674407370955161ULL || (s == 1844674407370955161ULL && digit <= 5);
}

constexpr std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  std::int64_t r = static_cast<std::int64_t>(a) + b;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(r, INT32_MIN, INT32_MAX));
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// One decoding run. Every step returns false after recording the first fault;
// nothing reads on after that.
class Reader {
 public:
  Reader(std::string_view body, unsigned budget)
      : begin_(body.data()), end_(body.data() + body.size()), p_(begin_), budget_(budget) {}

  bool read_document(ApiResponse& out) {
    if (!read_record(kApiResponseShape, [&] {
          return read_record(kPriceDataShape, [&] { return read_text_value(out.data.amount); });
        })) {
      return false;
    }
    skip_space();
    if (p_ != end_) return fail_at_byte(kTrailingCharacters);
    return true;
  }

  const std::string& message() const { return message_; }
  std::size_t fault_offset() const { return offset_; }

 private:
  std::size_t pos() const { return static_cast<std::size_t>(p_ - begin_); }
  std::size_t size() const { return static_cast<std::size_t>(end_ - begin_); }

  bool fail_at(std::string_view message, std::size_t offset) {
    message_.assign(message);
    offset_ = offset;
    located_ = true;
    return false;
  }
  // At the byte under the cursor (not consumed), or at the end of input.
  bool fail_at_byte(std::string_view message) {
    return fail_at(message, std::min(pos() + 1, size()));
  }
  // Just after the last consumed byte.
  bool fail_here(std::string_view message) { return fail_at(message, pos()); }
  bool fail_at_end(std::string_view message) { return fail_at(message, size()); }
  // A composed message, located by the record that raised it once its
  // closing step has run.
  bool fail_composed(std::string message) {
    message_ = std::move(message);
    located_ = false;
    return false;
  }

  void skip_space() {
    while (p_ != end_ && is_space(*p_)) ++p_;
  }

  // ---- records -------------------------------------------------------------

  template <class ReadMember>
  bool read_record(const RecordShape& shape, ReadMember&& read_member) {
    skip_space();
    if (p_ == end_) return fail_at_end(kEofValue);
    const char c = *p_;
    if (c != '{' && c != '[') return describe_unexpected(shape.expected);
    if (budget_ == 0) return fail_at_byte(kRecursionLimit);
    --budget_;
    const bool ok =
        c == '{' ? read_object_form(shape, read_member) : read_array_form(shape, read_member);
    ++budget_;
    return ok;
  }

  template <class ReadMember>
  bool read_object_form(const RecordShape& shape, ReadMember& read_member) {
    ++p_;
    const bool ok = read_members(shape, read_member);
    // The closing step runs even after a failure: it settles where a
    // composed message is located.
    skip_space();
    std::string_view verdict;
    std::size_t verdict_at = std::min(pos() + 1, size());
    if (p_ == end_) {
      verdict = kEofObject;
    } else if (*p_ == '}') {
      ++p_;
    } else if (*p_ == ',') {
      verdict = kTrailingComma;
    } else {
      verdict = kTrailingCharacters;
    }
    return settle(ok, verdict, verdict_at);
  }

  template <class ReadMember>
  bool read_members(const RecordShape& shape, ReadMember& read_member) {
    bool first = true;
    bool have_member = false;
    for (;;) {
      skip_space();
      if (p_ == end_) return fail_at_end(kEofObject);
      char c = *p_;
      if (c == '}') break;
      if (!first) {
        if (c != ',') return fail_at_byte(kExpectedObjectCommaOrEnd);
        ++p_;
        skip_space();
        if (p_ == end_) return fail_at_end(kEofValue);
        c = *p_;
        if (c == '}') return fail_at_byte(kTrailingComma);
      }
      first = false;
      if (c != '"') return fail_at_byte(kKeyMustBeString);
      ++p_;
      std::string_view name;
      if (!read_text(name)) return false;
      if (name == shape.member) {
        if (have_member) {
          return fail_composed("duplicate field `" + std::string(shape.member) + "`");
        }
        if (!read_colon() || !read_member()) return false;
        have_member = true;
      } else {
        if (!read_colon() || !skip_value()) return false;
      }
    }
    if (!have_member) return fail_composed("missing field `" + std::string(shape.member) + "`");
    return true;
  }

  template <class ReadMember>
  bool read_array_form(const RecordShape& shape, ReadMember& read_member) {
    ++p_;
    skip_space();
    if (p_ == end_) return fail_at_end(kEofList);
    bool ok;
    if (*p_ == ']') {
      ok = fail_composed("invalid length 0, expected " + std::string(shape.expected_one));
    } else {
      ok = read_member();
    }
    skip_space();
    std::string_view verdict;
    std::size_t verdict_at = std::min(pos() + 1, size());
    if (p_ == end_) {
      verdict = kEofList;
    } else if (*p_ == ']') {
      ++p_;
    } else if (*p_ == ',') {
      ++p_;
      skip_space();
      verdict = p_ != end_ && *p_ == ']' ? kTrailingComma : kTrailingCharacters;
      verdict_at = std::min(pos() + 1, size());
    } else {
      verdict = kTrailingCharacters;
    }
    return settle(ok, verdict, verdict_at);
  }

  // Combines the member list's outcome with the closing step's verdict: the
  // first failure wins, and a composed one is located here.
  bool settle(bool ok, std::string_view verdict, std::size_t verdict_at) {
    if (!ok) {
      if (!located_) {
        offset_ = pos();
        located_ = true;
      }
      return false;
    }
    if (!verdict.empty()) return fail_at(verdict, verdict_at);
    return true;
  }

  bool read_colon() {
    skip_space();
    if (p_ == end_) return fail_at_end(kEofObject);
    if (*p_ != ':') return fail_at_byte(kExpectedColon);
    ++p_;
    return true;
  }

  bool read_text_value(std::string& out) {
    skip_space();
    if (p_ == end_) return fail_at_end(kEofValue);
    if (*p_ != '"') return describe_unexpected(kTextExpected);
    ++p_;
    std::string_view text;
    if (!read_text(text)) return false;
    out.assign(text);
    return true;
  }

  // ---- decoded texts ---------------------------------------------------------

  // The cursor is just past the opening quote. The result points into the
  // body when the text has no escapes, else into the scratch buffer; it is
  // valid until the scratch buffer is next used.
  bool read_text(std::string_view& out) {
    const char* run = p_;
    bool assembled = false;
    for (;;) {
      p_ = find_text_special(p_, end_);
      if (p_ == end_) return fail_at_end(kEofString);
      const char c = *p_;
      if (c == '"') {
        if (assembled) {
          scratch_.append(run, p_);
          out = scratch_;
        } else {
          out = std::string_view(run, static_cast<std::size_t>(p_ - run));
        }
        ++p_;
        if (!is_valid_utf8(out)) return fail_here(kInvalidUnicode);
        return true;
      }
      if (c == '\\') {
        if (!assembled) {
          scratch_.clear();
          assembled = true;
        }
        scratch_.append(run, p_);
        ++p_;
        if (!decode_escape()) return false;
        run = p_;
        continue;
      }
      ++p_;  // the control byte is consumed before the failure is located
      return fail_here(kControlCharacter);
    }
  }

  bool decode_escape() {
    if (p_ == end_) return fail_at_end(kEofString);
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        scratch_ += c;
        return true;
      case 'b':
        scratch_ += '\b';
        return true;
      case 'f':
        scratch_ += '\f';
        return true;
      case 'n':
        scratch_ += '\n';
        return true;
      case 'r':
        scratch_ += '\r';
        return true;
      case 't':
        scratch_ += '\t';
        return true;
      case 'u':
        break;
      default:
        return fail_here(kInvalidEscape);
    }
    std::uint32_t unit;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here(kLoneSurrogate);
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(scratch_, unit);
      return true;
    }
    // A leading surrogate: its trailing half must follow at once.
    if (p_ == end_) return fail_at_end(kEofString);
    if (*p_++ != '\\') return fail_here(kEndOfHexEscape);
    if (p_ == end_) return fail_at_end(kEofString);
    if (*p_++ != 'u') return fail_here(kEndOfHexEscape);
    std::uint32_t trail;
    if (!read_hex4(trail)) return false;
    if (trail < 0xDC00 || trail > 0xDFFF) return fail_here(kLoneSurrogate);
    append_utf8(scratch_, 0x10000 + (((unit - 0xD800) << 10) | (trail - 0xDC00)));
    return true;
  }

  bool read_hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail_here(kEofString);
    }
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(*p_++);
      if (h < 0) return fail_here(kInvalidEscape);
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    out = v;
    return true;
  }

  // ---- describing an unexpected value -----------------------------------------

  // The cursor is at the first byte of the value, which is not end of input.
  bool describe_unexpected(std::string_view expected) {
    std::string description;
    switch (*p_) {
      case 'n':
        ++p_;
        if (!read_word("ull")) return false;
        description = "null";
        break;
      case 't':
        ++p_;
        if (!read_word("rue")) return false;
        description = "boolean `true`";
        break;
      case 'f':
        ++p_;
        if (!read_word("alse")) return false;
        description = "boolean `false`";
        break;
      case '-':
        ++p_;
        if (!describe_number(false, description)) return false;
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        if (!describe_number(true, description)) return false;
        break;
      case '"': {
        ++p_;
        std::string_view text;
        if (!read_text(text)) return false;
        description = "string ";
        append_quoted(description, text);
        break;
      }
      case '[':
        description = "sequence";
        break;
      case '{':
        description = "map";
        break;
      default:
        return fail_at_byte(kExpectedValue);
    }
    std::string message = "invalid type: ";
    message += description;
    message += ", expected ";
    message += expected;
    return fail_here(message);
  }

  // The rest of null/true/false after its first letter.
  bool read_word(std::string_view rest) {
    for (char want : rest) {
      if (p_ == end_) return fail_at_end(kEofValue);
      if (*p_++ != want) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // The cursor is past the sign, if any.
  bool describe_number(bool positive, std::string& description) {
    if (p_ == end_) return fail_at_end(kEofValue);
    const char first = *p_++;
    std::uint64_t significand = 0;
    std::int32_t exponent = 0;
    bool overflowed = false;
    if (first == '0') {
      if (p_ != end_ && is_digit(*p_)) return fail_at_byte(kInvalidNumber);
    } else if (is_digit(first)) {
      significand = static_cast<std::uint64_t>(first - '0');
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (!overflowed && significand_fits(significand, d)) {
          significand = significand * 10 + d;
        } else {
          overflowed = true;
          exponent = saturating_add(exponent, 1);
        }
      }
    } else {
      return fail_here(kInvalidNumber);
    }
    bool is_double = overflowed;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      is_double = true;
      const char* digits = p_;
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (!overflowed && significand_fits(significand, d)) {
          significand = significand * 10 + d;
          exponent = saturating_add(exponent, -1);
        } else {
          overflowed = true;
        }
      }
      if (p_ == digits) {
        if (p_ == end_) return fail_at_end(kEofValue);
        return fail_at_byte(kInvalidNumber);
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      is_double = true;
      bool exponent_positive = true;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponent_positive = *p_++ == '+';
      if (p_ == end_) return fail_at_end(kEofValue);
      const char lead = *p_++;
      if (!is_digit(lead)) return fail_here(kInvalidNumber);
      std::int32_t written = lead - '0';
      while (p_ != end_ && is_digit(*p_)) {
        const int d = *p_++ - '0';
        if (written > 214748364 || (written == 214748364 && d > 7)) {
          // The written exponent itself overflows: the value is zero or out
          // of range, whatever the significand.
          if (significand != 0 && exponent_positive) return fail_here(kOutOfRange);
          while (p_ != end_ && is_digit(*p_)) ++p_;
          description = "floating point `";
          append_double(description, positive ? 0.0 : -0.0);
          description += '`';
          return true;
        }
        written = written * 10 + d;
      }
      exponent = saturating_add(exponent, exponent_positive ? written : -std::int64_t{written});
    }
    if (!is_double) {
      if (positive) {
        description = "integer `" + std::to_string(significand) + "`";
        return true;
      }
      if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
        description = "integer `-" + std::to_string(significand) + "`";
        return true;
      }
      description = "floating point `";
      append_double(description, -static_cast<double>(significand));
      description += '`';
      return true;
    }
    const std::optional<double> value = scale_decimal(significand, exponent);
    if (!value) return fail_here(kOutOfRange);
    description = "floating point `";
    append_double(description, positive ? *value : -*value);
    description += '`';
    return true;
  }

  // ---- skipping ----------------------------------------------------------------

  // Skips one value of any kind. Open containers are kept as one byte each
  // ('[' or '{') in the scratch buffer rather than on the call stack.
  bool skip_value() {
    std::string& open = scratch_;
    open.clear();
    for (;;) {
      // A value begins here.
      skip_space();
      if (p_ == end_) return fail_at_end(kEofValue);
      bool opened = false;
      switch (*p_) {
        case '[':
        case '{':
          open += *p_++;
          opened = true;
          break;
        case '"':
          ++p_;
          if (!skip_text()) return false;
          break;
        case 'n':
          ++p_;
          if (!read_word("ull")) return false;
          break;
        case 't':
          ++p_;
          if (!read_word("rue")) return false;
          break;
        case 'f':
          ++p_;
          if (!read_word("alse")) return false;
          break;
        case '-':
          ++p_;
          if (!skip_number()) return false;
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
          if (!skip_number()) return false;
          break;
        default:
          return fail_at_byte(kExpectedValue);
      }
      if (open.empty()) return true;
      // Close whatever the value completes, until a container needs more.
      bool after_value = !opened;
      char frame = open.back();
      for (;;) {
        skip_space();
        if (p_ == end_) return fail_at_end(frame == '[' ? kEofList : kEofObject);
        const char c = *p_;
        if (after_value && c == ',') {
          ++p_;
          break;
        }
        if (c == (frame == '[' ? ']' : '}')) {
          ++p_;
          open.pop_back();
          if (open.empty()) return true;
          frame = open.back();
          after_value = true;
          continue;
        }
        if (after_value) {
          return fail_at_byte(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
        }
        break;  // the first element or member of a container just opened
      }
      if (frame == '{') {
        skip_space();
        if (p_ == end_) return fail_at_end(kEofObject);
        if (*p_ != '"') return fail_at_byte(kKeyMustBeString);
        ++p_;
        if (!skip_text()) return false;
        skip_space();
        if (p_ == end_) return fail_at_end(kEofObject);
        if (*p_ != ':') return fail_at_byte(kExpectedColon);
        ++p_;
      }
    }
  }

  // A skipped text: escapes are checked, UTF-8 and surrogates are not.
  bool skip_text() {
    for (;;) {
      p_ = find_text_special(p_, end_);
      if (p_ == end_) return fail_at_end(kEofString);
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail_here(kControlCharacter);  // control byte not consumed
      ++p_;
      if (p_ == end_) return fail_at_end(kEofString);
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          std::uint32_t unit;
          if (!read_hex4(unit)) return false;
          break;
        }
        default:
          return fail_here(kInvalidEscape);
      }
    }
  }

  // The cursor is past the sign, if any.
  bool skip_number() {
    if (p_ == end_) return fail_at_end(kInvalidNumber);
    const char first = *p_++;
    if (first == '0') {
      if (p_ != end_ && is_digit(*p_)) return fail_at_byte(kInvalidNumber);
    } else if (is_digit(first)) {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return fail_here(kInvalidNumber);
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      if (p_ == digits) return fail_at_byte(kInvalidNumber);
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail_at_end(kInvalidNumber);
      if (!is_digit(*p_++)) return fail_here(kInvalidNumber);
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    return true;
  }

  const char* const begin_;
  const char* const end_;
  const char* p_;
  unsigned budget_;
  // Escape decoding and the skip stack share this buffer.
  std::string scratch_;
  std::string message_;
  std::size_t offset_ = 0;
  bool located_ = true;
};

}  // namespace

namespace detail {

LineColumn locate(std::span<const std::byte> body, std::size_t offset) {
  const char* data = reinterpret_cast<const char*>(body.data());
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  const char* p = data;
  const char* end = data + offset;
  while (p != end) {
    const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (lf == nullptr) break;
    p = static_cast<const char*>(lf) + 1;
    ++line;
    line_start = static_cast<std::size_t>(p - data);
  }
  return {line, offset - line_start};
}

std::expected<ApiResponse, DocumentError> decode_with_budget(std::span<const std::byte> body,
                                                             unsigned budget) {
  Reader reader(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()), budget);
  ApiResponse out;
  if (reader.read_document(out)) return out;
  const LineColumn at = locate(body, reader.fault_offset());
  return std::unexpected(DocumentError(reader.message(), at.line, at.column));
}

}  // namespace detail

std::expected<ApiResponse, DocumentError> decode_price_document(std::span<const std::byte> body) {
  return detail::decode_with_budget(body, detail::kDepthBudget);
}

}  // namespace sq::document
