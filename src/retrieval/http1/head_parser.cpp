/*
 * A state machine walks the input byte by byte, or a run at a time inside names, values and the
 * reason, keeping its state, position and field offsets between calls. feed() loops over heads: an
 * informational one is stepped over, a final one goes through finish(), which turns the stored
 * offsets into views of the current input. Offsets count from the start of the current head, so
 * the caller must present that head's bytes again until they are reported consumed. restart()
 * clears this shared state between heads and after a failure.
 */
#include "retrieval/http1/head_parser.h"

#include <array>

namespace sq::http1 {
namespace {

constexpr std::uint8_t kTchar = 1;
constexpr std::uint8_t kValue = 2;  // also the reason phrase's bytes

// A byte can carry both bits: 'a' maps to 3, a blank or ':' to 2. CR, LF, NUL and DEL map to 0, so
// both kinds of run stop there.
constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool value = c == '\t' || c == ' ' || (c >= 0x21 && c <= 0x7E) || c >= 0x80;
    bool tchar = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    for (char s : std::string_view("!#$%&'*+-.^_`|~")) tchar = tchar || c == s;
    t[static_cast<std::size_t>(c)] =
        static_cast<std::uint8_t>((tchar ? kTchar : 0) | (value ? kValue : 0));
  }
  return t;
}
constexpr auto kClass = make_classes();

constexpr std::string_view kVersionPrefix = "HTTP/1.";

bool informational(std::uint16_t code) { return code >= 100 && code <= 199 && code != 101; }

// The first index at or after `i` whose byte is not of class `cls`.
std::size_t skip_class(const unsigned char* p, std::size_t i, std::size_t limit, std::uint8_t cls) {
  while (i < limit && (kClass[p[i]] & cls)) ++i;
  // Equals `limit` when the run reaches the end, so callers test for that before they read p[i].
  return i;
}

}  // namespace

void ResponseHeadParser::restart() {
  state_ = State::Lead;
  pos_ = 0;
  mark_ = 0;
  value_end_ = 0;
  version_idx_ = 0;
  code_digits_ = 0;
  code_ = 0;
  version_ = Version::Http11;
  fields_.clear();
}

void ResponseHeadParser::reset() { restart(); }

// Must run before restart(), which clears the spans read here. They hold offsets, not pointers,
// because the input may sit at another address on each call.
HeadFeed ResponseHeadParser::finish(const unsigned char* base) {
  HeadFeed out;
  ResponseHead& head = out.outcome.emplace<ResponseHead>();
  head.status = code_;
  head.version = version_;
  const char* text = reinterpret_cast<const char*>(base);
  head.headers.assign(fields_.size(), [&](std::size_t i) {
    const FieldSpan& f = fields_[i];
    return FieldView{std::string_view(text + f.name_at, f.name_len),
                     std::string_view(text + f.value_at, f.value_len)};
  });
  return out;
}

HeadFeed ResponseHeadParser::feed(std::span<const std::byte> input) {
  const auto* base = reinterpret_cast<const unsigned char*>(input.data());
  std::size_t avail = input.size();
  std::size_t skipped = 0;  // informational heads already passed over

  // Reports just the informational heads before the failure as consumed; the bytes of the bad head
  // are not counted.
  auto failed = [&](ParseFailure f) {
    restart();
    HeadFeed out;
    out.consumed = skipped;
    out.outcome = f;
    return out;
  };

  for (;;) {
    // Bytes past the bound are never looked at: a head needs to fit in it.
    const std::size_t limit = avail < kMaxHeadBytes ? avail : kMaxHeadBytes;
    const unsigned char* p = base;
    std::size_t i = pos_;
    bool complete = false;

    while (i < limit && !complete) {
      unsigned char c = p[i];
      switch (state_) {
        case State::Lead:
          if (c == '\r') {
            state_ = State::LeadLf;
          } else if (c != '\n') {
            state_ = State::Version;
            version_idx_ = 0;
            continue;  // this byte starts the status line
          }
          ++i;
          break;
        case State::LeadLf:
          if (c != '\n') return failed(ParseFailure::token());
          state_ = State::Lead;
          ++i;
          break;
        case State::Version:
          // Index 0 to 6 matches the prefix, 7 is the minor digit and 8 the blank. The index is a
          // member, so the version may be cut anywhere between two calls.
          if (version_idx_ < kVersionPrefix.size()) {
            if (c != static_cast<unsigned char>(kVersionPrefix[version_idx_])) {
              return failed(ParseFailure::version());
            }
          } else if (version_idx_ == kVersionPrefix.size()) {
            if (c == '0') {
              version_ = Version::Http10;
            } else if (c == '1') {
              version_ = Version::Http11;
            } else {
              return failed(ParseFailure::version());
            }
          } else {
            if (c != ' ') return failed(ParseFailure::version());
            state_ = State::Code;
            code_ = 0;
            code_digits_ = 0;
          }
          ++version_idx_;
          ++i;
          break;
        case State::Code:
          if (c < '0' || c > '9') return failed(ParseFailure::status());
          code_ = static_cast<std::uint16_t>(code_ * 10 + (c - '0'));
          ++i;
          if (++code_digits_ == 3) {
            // Tested on the third digit: 099 gives 99 and fails. The largest code, 999, fits 16
            // bits.
            if (code_ < 100) return failed(ParseFailure::status());
            state_ = State::AfterCode;
          }
          break;
        case State::AfterCode:
          if (c == ' ') {
            state_ = State::Reason;
          } else if (c == '\r') {
            state_ = State::StatusLf;
          } else if (c == '\n') {
            state_ = State::LineStart;
          } else {
            return failed(ParseFailure::status());
          }
          ++i;
          break;
        case State::Reason:
          i = skip_class(p, i, limit, kValue);
          if (i == limit) break;
          c = p[i++];
          if (c == '\r') {
            state_ = State::StatusLf;
          } else if (c == '\n') {
            state_ = State::LineStart;
          } else {
            return failed(ParseFailure::status());
          }
          break;
        case State::StatusLf:
          if (c != '\n') return failed(ParseFailure::status());
          state_ = State::LineStart;
          ++i;
          break;
        case State::LineStart: {
          if (c == '\r') {
            state_ = State::EndLf;
            ++i;
            break;
          }
          if (c == '\n') {
            complete = true;
            ++i;
            break;
          }
          // Tested on the first byte of a new line, so field 101 fails before its name is read,
          // while the empty line after 100 fields still ends the head.
          if (fields_.size() == kMaxHeaderFields) return failed(ParseFailure::too_large());
          // Includes a line starting with a blank: obsolete folding.
          if (!(kClass[c] & kTchar)) return failed(ParseFailure::token());
          state_ = State::Name;
          mark_ = i;
          ++i;
          break;
        }
        case State::Name: {
          i = skip_class(p, i, limit, kTchar);
          // Comes before the end-of-input check so that an unfinished name of 65536 bytes fails at
          // once instead of asking for more.
          if (i - mark_ > kMaxFieldNameBytes) return failed(ParseFailure::too_large());
          if (i == limit) break;
          if (p[i] != ':') return failed(ParseFailure::token());
          // The value's place is filled in once its line end is found. Offsets fit 32 bits because
          // i stays below kMaxHeadBytes.
          fields_.push_back(
              {static_cast<std::uint32_t>(mark_), static_cast<std::uint32_t>(i - mark_), 0, 0});
          state_ = State::ValueLead;
          ++i;
          break;
        }
        case State::ValueLead:
          if (c == ' ' || c == '\t') {
            ++i;
            break;
          }
          // For an empty value, as in "c:" CR LF, the mark lands on the CR and the fall-through
          // yields length 0.
          mark_ = i;
          value_end_ = i;
          state_ = State::Value;
          [[fallthrough]];
        case State::Value: {
          i = skip_class(p, i, limit, kValue);
          if (i == limit) break;
          c = p[i];
          if (c != '\r' && c != '\n') return failed(ParseFailure::token());
          // Trailing blanks can be told from inner ones only at the line end: "v w" and a tab
          // keeps the inner blank and loses the tab. `mark_` bounds the walk back.
          std::size_t e = i;
          while (e > mark_ && (p[e - 1] == ' ' || p[e - 1] == '\t')) --e;
          fields_.back().value_at = static_cast<std::uint32_t>(mark_);
          fields_.back().value_len = static_cast<std::uint32_t>(e - mark_);
          ++i;
          state_ = c == '\n' ? State::LineStart : State::ValueLf;
          break;
        }
        case State::ValueLf:
          if (c != '\n') return failed(ParseFailure::token());
          state_ = State::LineStart;
          ++i;
          break;
        case State::EndLf:
          if (c != '\n') return failed(ParseFailure::token());
          complete = true;
          ++i;
          break;
      }
    }

    if (!complete) {
      // The allowed bytes ran out without an end. A head of exactly 417792 bytes completes in the
      // loop and does not get here; 417791 unfinished bytes still ask for more.
      if (avail >= kMaxHeadBytes) return failed(ParseFailure::too_large());
      pos_ = i;
      HeadFeed out;
      out.consumed = skipped;
      out.outcome = NeedMore{};
      return out;
    }

    if (informational(code_)) {
      // Dropped with its fields; parsing goes on with what follows it.
      base += i;
      // The size bound applies to each head on its own: after a 25-byte "100 Continue" head the
      // next one again has the full 417792.
      avail -= i;
      skipped += i;
      restart();
      continue;
    }
    HeadFeed out = finish(base);
    out.consumed = skipped + i;
    restart();
    return out;
  }
}

}  // namespace sq::http1
