#pragma once
// One decoding run over a price document body: the cursor, the first failure
// and the steps that read it. The steps come in four groups, each in its own
// file: the two records and their one member (reader_records.cpp), decoded
// texts (reader_texts.cpp), describing a value of the wrong type
// (reader_describe.cpp) and skipping values nobody asked for (reader_skip.cpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "retrieval/document/price_document.h"
#include "retrieval/document/text_scan.h"

namespace sq::document::detail {

inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// A record's one member and the texts its messages use.
struct RecordShape {
  std::string_view member;
  std::string_view expected;
  std::string_view expected_one;
};

// Every step returns false after recording the first fault; nothing reads on
// after that.
class Reader {
 public:
  Reader(std::string_view body, unsigned budget)
      : begin_(body.data()), end_(body.data() + body.size()), p_(begin_), budget_(budget) {}

  bool read_document(ApiResponse& out);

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

  // ---- records (reader_records.cpp) ------------------------------------------

  template <class ReadMember>
  bool read_record(const RecordShape& shape, ReadMember&& read_member);
  template <class ReadMember>
  bool read_object_form(const RecordShape& shape, ReadMember& read_member);
  template <class ReadMember>
  bool read_members(const RecordShape& shape, ReadMember& read_member);
  template <class ReadMember>
  bool read_array_form(const RecordShape& shape, ReadMember& read_member);
  bool settle(bool ok, std::string_view verdict, std::size_t verdict_at);
  bool read_colon();
  bool read_text_value(std::string& out);

  // ---- decoded texts (reader_texts.cpp) ----------------------------------------

  bool read_text(std::string_view& out);
  bool decode_escape();
  bool read_hex4(std::uint32_t& out);

  // ---- describing an unexpected value (reader_describe.cpp) --------------------

  bool describe_unexpected(std::string_view expected);
  bool read_word(std::string_view rest);
  bool describe_number(bool positive, std::string& description);

  // ---- skipping (reader_skip.cpp) ----------------------------------------------

  [[gnu::cold, gnu::noinline]] bool fail_at_byte_of(const char* p, std::string_view message);
  [[gnu::cold, gnu::noinline]] bool fail_before(const char* p, std::string_view message);
  [[gnu::always_inline]] inline void push_frame(char*& stack, std::size_t& capacity,
                                                std::size_t& depth, char closer);
  bool skip_value();
  [[gnu::cold, gnu::noinline]] bool fail_in_word(const char* p, std::string_view rest);
  const char* skip_member_name_at(const char* p);
  const char* skip_text_at(const char* p);
  [[gnu::always_inline]] inline const char* skip_number_at(const char* p);
  [[gnu::noinline]] const char* skip_number_tail_at(const char* p);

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

}  // namespace sq::document::detail
