/*
 * Renders failure records and quoted text by appending to a string the caller owns. DebugWriter
 * keeps a stack of open structs, tuples and lists; each entry remembers whether it has had a value
 * yet, which decides between an opening, a separator and nothing. Calls to begin and end must
 * therefore balance, with field or element before each value.
 */
#include "base/debug_writer.h"

#include <cassert>

#include "base/icu_library.h"
#include "base/utf8.h"

namespace sq {
namespace {

// Whether `cp` is shown as it is rather than escaped. `icu` is null for ASCII,
// which reaches here only for control characters (printable ASCII takes the
// caller's fast path), and when ICU cannot be loaded: then every non-ASCII
// code point is escaped.
bool printable(char32_t cp, const IcuFunctions* icu) {
  // The plain space is itself a U_SPACE_SEPARATOR, so it has to be accepted before the switch
  // rejects that category.
  if (cp == U' ') return true;
  if (icu == nullptr) return false;
  switch (icu->char_type(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t p = 0;
  while (p < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[p]);
    if (c >= 0x20 && c < 0x7F) {
      // Fast path for printable ASCII.
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    Utf8Step step = decode_utf8(text, p);
    p += step.len;
    char32_t cp = step.cp.value_or(U'\uFFFD');
    switch (cp) {
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    const IcuFunctions* unicode = cp >= 0x80 ? icu() : nullptr;
    // Combining marks count as printable by category but would fuse with the character or quote
    // before them, so they are escaped. U+0300 (768) is the first such mark, which spares lower
    // code points the lookup.
    bool extend = cp >= 768 && unicode != nullptr &&
                  unicode->has_binary_property(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
    if (extend || !printable(cp, unicode)) {
      out += "\\u{";
      bool started = false;
      for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned d = (cp >> shift) & 0xF;
        if (d != 0 || started || shift == 0) {
          out += kHex[d];
          started = true;
        }
      }
      out += '}';
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

void DebugWriter::begin_struct(std::string_view head) {
  out_ += head;
  // The brace waits for the first field, so a struct without fields prints as its head alone.
  stack_.push_back({Frame::Struct, false});
}

void DebugWriter::field(std::string_view label) {
  assert(!stack_.empty() && stack_.back().frame == Frame::Struct);
  Open& o = stack_.back();
  out_ += o.any ? ", " : " { ";
  o.any = true;
  out_ += label;
  out_ += ": ";
}

void DebugWriter::begin_tuple(std::string_view head) {
  out_ += head;
  out_ += '(';
  stack_.push_back({Frame::Tuple, false});
}

void DebugWriter::begin_list() {
  out_ += '[';
  stack_.push_back({Frame::List, false});
}

void DebugWriter::element() {
  // Struct values need a label, so they go through field instead. The asserts vanish under NDEBUG,
  // and back() on an empty stack is then undefined.
  assert(!stack_.empty() && stack_.back().frame != Frame::Struct);
  Open& o = stack_.back();
  if (o.any) out_ += ", ";
  o.any = true;
}

void DebugWriter::end() {
  assert(!stack_.empty());
  // Copied, because pop_back would leave a reference dangling.
  Open o = stack_.back();
  stack_.pop_back();
  switch (o.frame) {
    case Frame::Struct:
      if (o.any) out_ += " }";
      break;
    case Frame::Tuple:
      out_ += ')';
      break;
    case Frame::List:
      out_ += ']';
      break;
  }
}

void DebugWriter::optional_text(const std::optional<std::string_view>& t) {
  if (!t) {
    none();
    return;
  }
  // begin_some opens a tuple frame, which the end below must close.
  begin_some();
  text(*t);
  end();
}

std::string debug_string(const Failure& f) {
  std::string out;
  DebugWriter w(out);
  f.debug(w);
  return out;
}

std::string summary_string(const Failure& f) {
  std::string out;
  f.summary(out);
  return out;
}

void MessageFailure::debug(DebugWriter& w) const { w.text(text_); }

}  // namespace sq
