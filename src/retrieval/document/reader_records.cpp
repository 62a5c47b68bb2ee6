// The two records of the document, each an object with its one member or an
// array holding just that member, and the document around them.

#include "retrieval/document/reader.h"

namespace sq::document::detail {
namespace {

// Each shape pairs the member's name with the wording for a value of the wrong type and for an
// empty array.
constexpr RecordShape kApiResponseShape{"data", "struct ApiResponse",
                                        "struct ApiResponse with 1 element"};
constexpr RecordShape kPriceDataShape{"amount", "struct PriceData",
                                      "struct PriceData with 1 element"};
constexpr std::string_view kTextExpected = "a string";

}  // namespace

// The outer record's member reader is itself a read_record call, so the two shapes nest without a
// function for each level. The amount is stored as soon as it is read, so out may be changed even
// when a later byte makes the call fail.
bool Reader::read_document(ApiResponse& out) {
  if (!read_record(kApiResponseShape, [&] {
        return read_record(kPriceDataShape, [&] { return read_text_value(out.data.amount); });
      })) {
    return false;
  }
  skip_space();
  if (p_ != end_) return fail_at_byte(kTrailingCharacters);
  return true;
}

template <class ReadMember>
bool Reader::read_record(const RecordShape& shape, ReadMember&& read_member) {
  skip_space();
  if (p_ == end_) return fail_at_end(kEofValue);
  const char c = *p_;
  if (c != '{' && c != '[') return describe_unexpected(shape.expected);
  // The budget is taken for the span of one record and given back on failure as well as success,
  // so it limits depth and not the number of records.
  if (budget_ == 0) return fail_at_byte(kRecursionLimit);
  --budget_;
  const bool ok =
      c == '{' ? read_object_form(shape, read_member) : read_array_form(shape, read_member);
  ++budget_;
  return ok;
}

template <class ReadMember>
bool Reader::read_object_form(const RecordShape& shape, ReadMember& read_member) {
  ++p_;
  // On success the cursor is left on the closing brace, which the step below consumes.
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
bool Reader::read_members(const RecordShape& shape, ReadMember& read_member) {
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
      // A repeat is refused before its colon and value are read. Names other than the wanted one
      // may repeat freely.
      if (have_member) {
        return fail_composed("duplicate field `" + std::string(shape.member) + "`");
      }
      if (!read_colon() || !read_member()) return false;
      have_member = true;
    } else {
      if (!read_colon() || !skip_value()) return false;
    }
  }
  // For a body of {} the brace is still unread here. The caller consumes it first, so settle
  // places this failure at offset 2.
  if (!have_member) return fail_composed("missing field `" + std::string(shape.member) + "`");
  return true;
}

template <class ReadMember>
bool Reader::read_array_form(const RecordShape& shape, ReadMember& read_member) {
  ++p_;
  skip_space();
  if (p_ == end_) return fail_at_end(kEofList);
  bool ok;
  if (*p_ == ']') {
    // The cursor stays on the bracket, which the closing step consumes before the failure is
    // located.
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
    // Looking past the comma tells ["x",] from ["x","y"]: the first is a trailing comma, the
    // second trailing characters.
    verdict = p_ != end_ && *p_ == ']' ? kTrailingComma : kTrailingCharacters;
    // The position is taken again because the comma and any space after it have moved the cursor.
    verdict_at = std::min(pos() + 1, size());
  } else {
    verdict = kTrailingCharacters;
  }
  return settle(ok, verdict, verdict_at);
}

// Combines the member list's outcome with the closing step's verdict: the
// first failure wins, and a composed one is located here.
bool Reader::settle(bool ok, std::string_view verdict, std::size_t verdict_at) {
  if (!ok) {
    // An inner record settles first, so the location it sets stands when the same failure passes
    // through the outer record.
    if (!located_) {
      offset_ = pos();
      located_ = true;
    }
    return false;
  }
  if (!verdict.empty()) return fail_at(verdict, verdict_at);
  return true;
}

bool Reader::read_colon() {
  skip_space();
  if (p_ == end_) return fail_at_end(kEofObject);
  if (*p_ != ':') return fail_at_byte(kExpectedColon);
  ++p_;
  return true;
}

bool Reader::read_text_value(std::string& out) {
  skip_space();
  if (p_ == end_) return fail_at_end(kEofValue);
  if (*p_ != '"') return describe_unexpected(kTextExpected);
  ++p_;
  std::string_view text;
  if (!read_text(text)) return false;
  // The bytes are copied out because the view may point into the scratch buffer, which later reads
  // can overwrite.
  out.assign(text);
  return true;
}

}  // namespace sq::document::detail
