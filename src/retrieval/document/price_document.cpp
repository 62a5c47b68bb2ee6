#include "retrieval/document/price_document.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/debug_writer.h"
#include "base/utf8.h"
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

constexpr bool is_space(char c) { return is_json_space(c); }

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

  [[gnu::cold, gnu::noinline]] bool fail_at(std::string_view message, std::size_t offset) {
    message_.assign(message);
    offset_ = offset;
    located_ = true;
    return false;
  }
  // At the byte under the cursor (not consumed), or at the end of input.
  [[gnu::cold, gnu::noinline]] bool fail_at_byte(std::string_view message) {
    return fail_at(message, std::min(pos() + 1, size()));
  }
  // Just after the last consumed byte.
  [[gnu::cold, gnu::noinline]] bool fail_here(std::string_view message) {
    return fail_at(message, pos());
  }
  [[gnu::cold, gnu::noinline]] bool fail_at_end(std::string_view message) {
    return fail_at(message, size());
  }
  // A composed message, located by the record that raised it once its
  // closing step has run.
  [[gnu::cold, gnu::noinline]] bool fail_composed(std::string message) {
    message_ = std::move(message);
    located_ = false;
    return false;
  }

  void skip_space() { p_ = skip_json_space(p_, end_); }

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
  //
  // Skipping carries most of a large body, so it works on a local cursor that
  // stays in a register and writes it back only when it stops.

  // Records a failure at local cursor `p`, located at the byte there (or at
  // the end of input).
  [[gnu::cold, gnu::noinline]] bool fail_at_byte_of(const char* p, std::string_view message) {
    p_ = p;
    return fail_at_byte(message);
  }
  // Records a failure located just after the byte before `p`.
  [[gnu::cold, gnu::noinline]] bool fail_before(const char* p, std::string_view message) {
    p_ = p;
    return fail_here(message);
  }

  static const char* skip_space_at(const char* p, const char* end) {
    return skip_json_space(p, end);
  }

  // True when the four bytes at `p` are `word`.
  static bool bytes_are(const char* p, const char (&word)[5]) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, word, 4);
    return a == b;
  }

  // Pushes an open container onto the skip stack in the scratch buffer.
  [[gnu::always_inline]] void push_frame(char*& stack, std::size_t& capacity, std::size_t& depth,
                                         char closer) {
    if (depth == capacity) [[unlikely]] {
      capacity = std::max<std::size_t>(2 * capacity, 64);
      scratch_.resize(capacity);
      stack = scratch_.data();
    }
    stack[depth++] = closer;
  }

  // Skips one value of any kind. Open containers are kept as one byte each
  // (the closer they wait for) in the scratch buffer rather than on the call
  // stack; the innermost one is also held in `closer`.
  bool skip_value() {
    char* stack = scratch_.data();
    std::size_t capacity = scratch_.size();
    std::size_t depth = 0;
    char closer = 0;
    const char* p = p_;
    const char* const end = end_;
  value:  // a value begins here
    if (p == end) return fail_at_byte_of(p, kEofValue);
    // The common value starts first, tested directly rather than through a
    // jump table.
    if (is_digit(*p)) {
      p = skip_number_at(p);
      if (p == nullptr) return false;
      goto after;
    }
    if (*p == '"') {
      p = skip_text_at(p + 1);
      if (p == nullptr) return false;
      goto after;
    }
    switch (*p) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        p = skip_space_at(p + 1, end);
        goto value;
      case '-':
        p = skip_number_at(p + 1);
        if (p == nullptr) return false;
        goto after;
      case '[':
        p = skip_space_at(p + 1, end);
        if (p == end) return fail_at_byte_of(p, kEofList);
        if (*p == ']') {
          ++p;
          goto after;
        }
        push_frame(stack, capacity, depth, ']');
        closer = ']';
        goto value;
      case '{':
        p = skip_space_at(p + 1, end);
        if (p == end) return fail_at_byte_of(p, kEofObject);
        if (*p == '}') {
          ++p;
          goto after;
        }
        push_frame(stack, capacity, depth, '}');
        closer = '}';
        p = skip_member_name_at(p);
        if (p == nullptr) return false;
        goto value;
      case 'n':
        if (end - p < 4 || !bytes_are(p, "null")) return fail_in_word(p, "ull");
        p += 4;
        goto after;
      case 't':
        if (end - p < 4 || !bytes_are(p, "true")) return fail_in_word(p, "rue");
        p += 4;
        goto after;
      case 'f':
        if (end - p < 5 || !bytes_are(p + 1, "alse")) return fail_in_word(p, "alse");
        p += 5;
        goto after;
      default:
        return fail_at_byte_of(p, kExpectedValue);
    }

  after:  // a value is complete
    if (depth == 0) {
      p_ = p;
      return true;
    }
    if (p == end) return fail_at_byte_of(p, closer == ']' ? kEofList : kEofObject);
    if (*p == ',') {
      ++p;
      if (closer == '}') {
        p = skip_member_name_at(p);
        if (p == nullptr) return false;
      }
      goto value;
    }
    if (*p == closer) {
      ++p;
      --depth;
      closer = depth != 0 ? stack[depth - 1] : 0;
      goto after;
    }
    if (is_space(*p)) {
      p = skip_space_at(p + 1, end);
      goto after;
    }
    return fail_at_byte_of(p, closer == ']' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
  }

  // Re-reads a word that did not match from its first letter, to locate the
  // failure.
  [[gnu::cold, gnu::noinline]] bool fail_in_word(const char* p, std::string_view rest) {
    p_ = p + 1;
    return read_word(rest);
  }

  // A member name and its colon inside a skipped object. Returns the cursor
  // after the colon, or null after recording the failure.
  const char* skip_member_name_at(const char* p) {
    p = skip_space_at(p, end_);
    if (p == end_) {
      fail_at_byte_of(p, kEofObject);
      return nullptr;
    }
    if (*p != '"') {
      fail_at_byte_of(p, kKeyMustBeString);
      return nullptr;
    }
    p = skip_text_at(p + 1);
    if (p == nullptr) return nullptr;
    p = skip_space_at(p, end_);
    if (p == end_) {
      fail_at_byte_of(p, kEofObject);
      return nullptr;
    }
    if (*p != ':') {
      fail_at_byte_of(p, kExpectedColon);
      return nullptr;
    }
    return p + 1;
  }

  // A skipped text from just past its opening quote: escapes are checked,
  // UTF-8 and surrogates are not. Returns the cursor after the closing quote,
  // or null after recording the failure.
  const char* skip_text_at(const char* p) {
    for (;;) {
      p = find_text_special(p, end_);
      if (p == end_) {
        fail_at_byte_of(p, kEofString);
        return nullptr;
      }
      const char c = *p;
      if (c == '"') return p + 1;
      if (c != '\\') {
        fail_before(p, kControlCharacter);  // the control byte is not consumed
        return nullptr;
      }
      ++p;
      if (p == end_) {
        fail_at_byte_of(p, kEofString);
        return nullptr;
      }
      switch (*p++) {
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
          p_ = p;
          std::uint32_t unit;
          if (!read_hex4(unit)) return nullptr;
          p = p_;
          break;
        }
        default:
          fail_before(p, kInvalidEscape);
          return nullptr;
      }
    }
  }

  // A skipped number from just past its sign, if any. Returns the cursor after
  // it, or null after recording the failure.
  [[gnu::always_inline]] const char* skip_number_at(const char* p) {
    const char* const end = end_;
    if (p == end) {
      fail_at_byte_of(p, kInvalidNumber);
      return nullptr;
    }
    const char first = *p++;
    if (first == '0') {
      if (p != end && is_digit(*p)) {
        fail_at_byte_of(p, kInvalidNumber);
        return nullptr;
      }
    } else if (is_digit(first)) {
      if (p != end && is_digit(*p)) p = skip_digits(p + 1, end);
    } else {
      fail_before(p, kInvalidNumber);
      return nullptr;
    }
    if (p != end && (*p == '.' || (*p | 0x20) == 'e')) return skip_number_tail_at(p);
    return p;
  }

  // The fraction and exponent of a skipped number.
  [[gnu::noinline]] const char* skip_number_tail_at(const char* p) {
    const char* const end = end_;
    if (*p == '.') {
      ++p;
      const char* digits = p;
      p = skip_digits(p, end);
      if (p == digits) {
        fail_at_byte_of(p, kInvalidNumber);
        return nullptr;
      }
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end) {
        fail_at_byte_of(p, kInvalidNumber);
        return nullptr;
      }
      if (!is_digit(*p++)) {
        fail_before(p, kInvalidNumber);
        return nullptr;
      }
      p = skip_digits(p, end);
    }
    return p;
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
