#pragma once
// ResponseHeadParser: parses a response head in place, with no I/O.
//
// feed(input) takes all bytes not yet consumed (each call's input starts with
// the bytes left unconsumed by the previous call, followed by whatever arrived
// since). The parser resumes where it stopped, so a head trickling in byte by
// byte costs linear time. It answers:
//   consumed  bytes the caller may drop (informational heads skipped, or the
//             whole final head); never more than input.size();
//   outcome   NeedMore, the final ResponseHead, or a ParseFailure.
// After a final head or a failure the parser starts over with the next feed.
//
// Rules: empty lines before the status line are skipped; "HTTP/1.0" or
// "HTTP/1.1", one blank, three digits 100..999, then a blank and a reason or the
// line end; fields of tchar names, a colon right after the name, optional
// blanks, value bytes (HTAB, SP, visible ASCII, 0x80-0xFF); lines end in CR LF
// or a bare LF; obsolete folding is refused. Names are lower-cased, values kept
// as received without the blanks around them, duplicates kept in order.
// Informational responses (100, 102-199) are skipped; 101 is final.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "retrieval/http1/exchange_error.h"
#include "retrieval/http1/message.h"

namespace sq::http1 {

// Beyond these the head is Parse(TooLarge).
inline constexpr std::size_t kMaxHeadBytes = 8192 + 4096 * 100;  // 417792, unfinished head
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::size_t kMaxFieldNameBytes = 65535;

struct NeedMore {
  bool operator==(const NeedMore&) const = default;
};

struct HeadFeed {
  std::size_t consumed = 0;
  std::variant<NeedMore, ResponseHead, ParseFailure> outcome;
};

class ResponseHeadParser {
 public:
  HeadFeed feed(std::span<const std::byte> input);
  HeadFeed feed(std::string_view input) {
    return feed(std::as_bytes(std::span<const char>(input.data(), input.size())));
  }
  void reset();

 private:
  enum class State : std::uint8_t {
    Lead,       // before the status line: empty lines allowed
    LeadLf,     // CR seen before the status line
    Version,    // matching "HTTP/1.x "
    Code,       // three digits
    AfterCode,  // blank or line end
    Reason,
    StatusLf,
    LineStart,  // start of a field line or of the final empty line
    Name,
    ValueLead,  // blanks after the colon
    Value,
    ValueLf,
    EndLf,
  };
  struct FieldSpan {
    std::uint32_t name_at, name_len, value_at, value_len;
  };

  HeadFeed finish(const unsigned char* base);
  void restart();

  State state_ = State::Lead;
  std::size_t pos_ = 0;        // next byte to examine, relative to the current head's start
  std::size_t mark_ = 0;       // start of the current name or value
  std::size_t value_end_ = 0;  // end of the value without trailing blanks
  std::uint8_t version_idx_ = 0;
  std::uint8_t code_digits_ = 0;
  std::uint16_t code_ = 0;
  Version version_ = Version::Http11;
  std::vector<FieldSpan> fields_;
};

}  // namespace sq::http1
