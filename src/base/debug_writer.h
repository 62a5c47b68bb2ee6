#pragma once
// DebugWriter implements the one-line rendering rules once, so that no record
// formats punctuation by hand:
//   named fields   Head { a: 1, b: "x" }     (all fields absent: Head)
//   tuple form     Head(1, 2)
//   list           [1, 2]
//   texts          "..." with \" \\ \t \n \r \0 and \u{x} for unprintable characters
//   optionals      None / Some(...)

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/failure.h"

namespace sq {

// Appends `text` quoted and escaped by the rendering rules. Invalid UTF-8 is
// shown as U+FFFD.
void append_quoted(std::string& out, std::string_view text);

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  std::string& out() { return out_; }

  // A bare word: a variant name, a head without fields.
  void word(std::string_view w) { out_ += w; }
  void text(std::string_view t) { append_quoted(out_, t); }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  template <std::integral I>
  void integer(I v) {
    if constexpr (std::is_same_v<I, bool>) {
      boolean(v);
    } else {
      out_ += std::to_string(v);
    }
  }
  void failure(const Failure& f) { f.debug(*this); }

  // Named-field record: begin_struct, then field(label) before each value, then end().
  void begin_struct(std::string_view head);
  void field(std::string_view label);
  // Tuple record: begin_tuple, element() before each value, end().
  void begin_tuple(std::string_view head);
  // List: begin_list, element() before each value, end().
  void begin_list();
  void element();
  void end();

  void none() { out_ += "None"; }
  void begin_some() {
    begin_tuple("Some");
    element();
  }

  // Convenience: Some(text) / None.
  void optional_text(const std::optional<std::string_view>& t);

 private:
  enum class Frame : std::uint8_t { Struct, Tuple, List };
  struct Open {
    Frame frame;
    bool any;
  };
  std::string& out_;
  std::vector<Open> stack_;
};

}  // namespace sq
