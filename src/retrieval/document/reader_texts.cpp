// Texts: member names, the amount and texts being described, with their
// escapes decoded and their UTF-8 checked.

#include "base/hex.h"
#include "base/utf8.h"
#include "retrieval/document/reader.h"

namespace sq::document::detail {
// The cursor is just past the opening quote. The result points into the
// body when the text has no escapes, else into the scratch buffer; it is
// valid until the scratch buffer is next used.
bool Reader::read_text(std::string_view& out) {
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

bool Reader::decode_escape() {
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

bool Reader::read_hex4(std::uint32_t& out) {
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_here(kEofString);
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(static_cast<unsigned char>(*p_++));
    if (h < 0) return fail_here(kInvalidEscape);
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return true;
}

}  // namespace sq::document::detail
