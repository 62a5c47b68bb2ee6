// Skipping the values of members nobody asked for.
//
// Skipping carries most of a large body, so it works on a local cursor that
// stays in a register and writes it back only when it stops.

#include <cstring>

#include "retrieval/document/reader.h"

namespace sq::document::detail {
namespace {

// True when the four bytes at `p` are `word`.
bool bytes_are(const char* p, const char (&word)[5]) {
  std::uint32_t a, b;
  std::memcpy(&a, p, 4);
  std::memcpy(&b, word, 4);
  return a == b;
}

}  // namespace

// Records a failure at local cursor `p`, located at the byte there (or at
// the end of input).
bool Reader::fail_at_byte_of(const char* p, std::string_view message) {
  p_ = p;
  return fail_at_byte(message);
}
// Records a failure located just after the byte before `p`.
bool Reader::fail_before(const char* p, std::string_view message) {
  p_ = p;
  return fail_here(message);
}

// Pushes an open container onto the skip stack in the scratch buffer.
void Reader::push_frame(char*& stack, std::size_t& capacity, std::size_t& depth, char closer) {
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
bool Reader::skip_value() {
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
      p = skip_json_space(p + 1, end);
      goto value;
    case '-':
      p = skip_number_at(p + 1);
      if (p == nullptr) return false;
      goto after;
    case '[':
      p = skip_json_space(p + 1, end);
      if (p == end) return fail_at_byte_of(p, kEofList);
      if (*p == ']') {
        ++p;
        goto after;
      }
      push_frame(stack, capacity, depth, ']');
      closer = ']';
      goto value;
    case '{':
      p = skip_json_space(p + 1, end);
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
  if (is_json_space(*p)) {
    p = skip_json_space(p + 1, end);
    goto after;
  }
  return fail_at_byte_of(p, closer == ']' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
}

// Re-reads a word that did not match from its first letter, to locate the
// failure.
bool Reader::fail_in_word(const char* p, std::string_view rest) {
  p_ = p + 1;
  return read_word(rest);
}

// A member name and its colon inside a skipped object. Returns the cursor
// after the colon, or null after recording the failure.
const char* Reader::skip_member_name_at(const char* p) {
  p = skip_json_space(p, end_);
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
  p = skip_json_space(p, end_);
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
const char* Reader::skip_text_at(const char* p) {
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
const char* Reader::skip_number_at(const char* p) {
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
const char* Reader::skip_number_tail_at(const char* p) {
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

}  // namespace sq::document::detail
