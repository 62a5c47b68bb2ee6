/*
 * Turns JSON text into a tree of JsonValue nodes by recursive descent. JsonReader holds a view of
 * the text and one cursor, p_, which its private functions share: value() looks at the next
 * character and hands over to the function for that kind, and array() and object() call value()
 * again for what they contain. A false return means malformed text and is passed straight up, so
 * read() ends with either a complete tree or nothing. The text must outlive the reader, and a
 * reader serves for one read() since the cursor is not rewound.
 */
#pragma once
// A minimal JSON reader for the conformance data files of the tests: values
// are null, booleans, numbers (kept as text), strings (decoded to UTF-8, a
// lone surrogate becoming U+FFFD as in a browser's string conversion), arrays
// and objects (members in file order).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/hex.h"
#include "base/utf8.h"

namespace sq::url::testing {

// One node of the tree; `type` tells which of the other members carry meaning, and the rest keep
// their defaults.
struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // string contents, or the number as written
  std::vector<JsonValue> items;
  // Object members in file order: keys[i] names values[i].
  std::vector<std::string> keys;
  std::vector<JsonValue> values;

  // Linear search, so with duplicate keys the first in the file wins. Returns null for a missing
  // key and for a node that is not an object, whose `keys` is empty. The pointer points into
  // `values` and lasts as long as that vector is left alone.
  const JsonValue* get(std::string_view key) const {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &values[i];
    }
    return nullptr;
  }
  bool is_string() const { return type == Type::String; }
  bool is_null() const { return type == Type::Null; }
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // The whole text as one value, or nothing when it is not well-formed.
  std::optional<JsonValue> read() {
    JsonValue v;
    if (!value(v)) return std::nullopt;
    // Whitespace may follow the value; other leftovers, as in "1 2", make the whole text
    // malformed.
    skip_ws();
    if (p_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
      ++p_;
  }
  // The cursor moves only on a match. substr() clamps at the end of the text, so a cut-off "tru"
  // compares unequal instead of reading past it.
  bool literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }
  bool value(JsonValue& v) {
    skip_ws();
    if (p_ >= s_.size()) return false;
    char c = s_[p_];
    if (c == '{') return object(v);
    if (c == '[') return array(v);
    if (c == '"') {
      v.type = JsonValue::Type::String;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.type = JsonValue::Type::Bool;
      v.boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v.type = JsonValue::Type::Null;
      return literal("null");
    }
    // A number is the longest run of number characters, kept as written. An empty run means that
    // no value starts here, which is also how "[1,]" is refused: after the comma value() meets
    // ']'.
    std::size_t start = p_;
    while (p_ < s_.size() &&
           std::string_view("+-.0123456789eE").find(s_[p_]) != std::string_view::npos)
      ++p_;
    if (p_ == start) return false;
    v.type = JsonValue::Type::Number;
    v.text = std::string(s_.substr(start, p_ - start));
    return true;
  }
  bool array(JsonValue& v) {
    v.type = JsonValue::Type::Array;
    ++p_;
    skip_ws();
    // The empty array needs its own test, because the loop below insists on a value before it
    // accepts ']'.
    if (p_ < s_.size() && s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      JsonValue item;
      if (!value(item)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (p_ >= s_.size()) return false;
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == ']') {
        ++p_;
        return true;
      }
      return false;
    }
  }
  bool object(JsonValue& v) {
    v.type = JsonValue::Type::Object;
    ++p_;
    skip_ws();
    if (p_ < s_.size() && s_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_ws();
      std::string key;
      // string() steps over the opening quote without checking it, so the check has to come first.
      if (p_ >= s_.size() || s_[p_] != '"' || !string(key)) return false;
      skip_ws();
      if (p_ >= s_.size() || s_[p_] != ':') return false;
      ++p_;
      JsonValue item;
      if (!value(item)) return false;
      // Both vectors grow together, and only once the member is complete, which keeps keys[i] and
      // values[i] paired.
      v.keys.push_back(std::move(key));
      v.values.push_back(std::move(item));
      skip_ws();
      if (p_ >= s_.size()) return false;
      if (s_[p_] == ',') {
        ++p_;
        continue;
      }
      if (s_[p_] == '}') {
        ++p_;
        return true;
      }
      return false;
    }
  }

  // Reads exactly four hex digits. On a bad digit the cursor has already moved, so a caller that
  // wants to go on must restore it.
  bool hex4(char32_t& out) {
    if (p_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_value(static_cast<unsigned char>(s_[p_++]));
      if (d < 0) return false;
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }
  bool string(std::string& out) {
    ++p_;  // opening quote
    while (p_ < s_.size()) {
      char c = s_[p_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (p_ >= s_.size()) return false;
      char e = s_[p_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(p_, 2) == "\\u") {
            std::size_t save = p_;
            p_ += 2;
            char32_t lo;
            if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              p_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace sq::url::testing
