#include "retrieval/http1/head_parser.h"

#include <array>
#include <bit>
#include <cstring>

namespace sq::http1 {
namespace {

constexpr std::uint8_t kTchar = 1;
constexpr std::uint8_t kValue = 2;  // also the reason phrase's bytes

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

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// Word-at-a-time byte tests. Each sets the high bit of exactly the bytes that
// match (no carry crosses a byte), so the lowest set bit names the first one.
std::uint64_t bytes_below(std::uint64_t x, unsigned n) {  // b < n, n <= 0x80
  return ~(((x & kLow7) + kOnes * (0x80 - n)) | x) & kHigh;
}
std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) {
  std::uint64_t y = x ^ (kOnes * c);
  return ~(((y & kLow7) + kLow7) | y) & kHigh;
}
std::uint64_t bytes_between(std::uint64_t x, unsigned lo, unsigned hi) {  // lo < b < hi
  std::uint64_t low7 = x & kLow7;
  return (kOnes * (127 + hi) - low7) & ~x & (low7 + kOnes * (127 - lo)) & kHigh;
}
std::uint64_t load8(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
std::size_t first_marked(std::uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

// Sixteen bytes at a time (through the compiler's vector types: SSE2 on x86-64),
// then a word at a time near the end of the input. A comparison sets every
// bit of each matching byte; the first such byte is found in the two halves.
using Block = unsigned char __attribute__((vector_size(16)));

Block load16(const unsigned char* p) {
  Block x;
  std::memcpy(&x, p, 16);
  return x;
}
// The index of the first marked byte, or 16.
std::size_t first_set(Block marks) {
  std::uint64_t half[2];
  std::memcpy(half, &marks, 16);
  if (half[0]) return first_marked(half[0] & kHigh);
  if (half[1]) return 8 + first_marked(half[1] & kHigh);
  return 16;
}

// The first index at or after `i` whose byte is not a value byte (HTAB, SP,
// visible ASCII, 0x80-0xFF).
[[gnu::always_inline]] inline std::size_t skip_value(const unsigned char* p, std::size_t i,
                                                     std::size_t limit) {
  while (i + 16 <= limit) {
    const Block x = load16(p + i);
    const std::size_t k = first_set(reinterpret_cast<Block>((x < 0x20) | (x == 0x7F)));
    i += k;
    if (k == 16) continue;
    if (p[i] != '\t') return i;
    ++i;
  }
  while (i + 8 <= limit) {
    std::uint64_t x = load8(p + i);
    std::uint64_t bad = bytes_below(x, 0x20) | bytes_equal(x, 0x7F);
    if (!bad) {
      i += 8;
      continue;
    }
    i += first_marked(bad);
    if (p[i] != '\t') return i;
    ++i;
  }
  while (i < limit && (kClass[p[i]] & kValue)) ++i;
  return i;
}

// The first index at or after `i` whose byte is not a token character. Letters,
// digits and '-' go a block or word at a time; the rarer token characters one
// by one.
[[gnu::always_inline]] inline std::size_t skip_tchars(const unsigned char* p, std::size_t i,
                                                      std::size_t limit) {
  while (i + 16 <= limit) {
    const Block x = load16(p + i);
    const Block folded = x | 0x20;
    const std::size_t k = first_set(reinterpret_cast<Block>(
        ~(((folded >= 'a') & (folded <= 'z')) | ((x >= '0') & (x <= '9')) | (x == '-'))));
    i += k;
    if (k == 16) continue;
    if (p[i] == ':' || !(kClass[p[i]] & kTchar)) return i;  // usually the colon
    ++i;
  }
  while (i + 8 <= limit) {
    std::uint64_t x = load8(p + i);
    std::uint64_t ok = bytes_between(x | (kOnes * 0x20), 'a' - 1, 'z' + 1) |
                       bytes_between(x, '0' - 1, '9' + 1) | bytes_equal(x, '-');
    std::uint64_t bad = ~ok & kHigh;
    if (!bad) {
      i += 8;
      continue;
    }
    i += first_marked(bad);
    if (p[i] == ':' || !(kClass[p[i]] & kTchar)) return i;
    ++i;
  }
  while (i < limit && (kClass[p[i]] & kTchar)) ++i;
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

HeadFeed ResponseHeadParser::finish(const unsigned char* base, std::size_t head_end) {
  HeadFeed out;
  ResponseHead& head = out.outcome.emplace<ResponseHead>();
  head.status = code_;
  head.version = version_;
  const char* text = reinterpret_cast<const char*>(base);
  head.headers.assign(std::string_view(text, head_end), fields_.size(), [&](std::size_t i) {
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
          // Fast path for the usual status line start, "HTTP/1.x ddd".
          if (limit - i >= 12 && std::memcmp(p + i, "HTTP/1.", 7) == 0 &&
              (p[i + 7] == '0' || p[i + 7] == '1') && p[i + 8] == ' ' && p[i + 9] >= '1' &&
              p[i + 9] <= '9' && p[i + 10] >= '0' && p[i + 10] <= '9' && p[i + 11] >= '0' &&
              p[i + 11] <= '9') {
            version_ = p[i + 7] == '0' ? Version::Http10 : Version::Http11;
            code_ = static_cast<std::uint16_t>((p[i + 9] - '0') * 100 + (p[i + 10] - '0') * 10 +
                                               (p[i + 11] - '0'));
            state_ = State::AfterCode;
            i += 12;
            break;
          }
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
          i = skip_value(p, i, limit);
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
          if (fields_.size() == kMaxHeaderFields) return failed(ParseFailure::too_large());
          // Includes a line starting with a blank: obsolete folding.
          if (!(kClass[c] & kTchar)) return failed(ParseFailure::token());
          // The field line without a dispatch per byte, by the same rules as
          // the byte states below; where the input ends it hands over to
          // them at the point reached.
          std::size_t j = skip_tchars(p, i + 1, limit);
          if (j - i > kMaxFieldNameBytes) return failed(ParseFailure::too_large());
          if (j == limit) {
            state_ = State::Name;
            mark_ = i;
            i = j;
            break;
          }
          if (p[j] != ':') return failed(ParseFailure::token());
          fields_.push_back(
              {static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j - i), 0, 0});
          std::size_t v = j + 1;
          while (v < limit && (p[v] == ' ' || p[v] == '\t')) ++v;
          std::size_t k = v < limit ? skip_value(p, v, limit) : limit;
          if (k == limit) {
            state_ = v == limit ? State::ValueLead : State::Value;
            mark_ = v;
            i = k;
            break;
          }
          const unsigned char end = p[k];
          if (end != '\r' && end != '\n') return failed(ParseFailure::token());
          std::size_t e = k;
          while (e > v && (p[e - 1] == ' ' || p[e - 1] == '\t')) --e;
          fields_.back().value_at = static_cast<std::uint32_t>(v);
          fields_.back().value_len = static_cast<std::uint32_t>(e - v);
          i = k + 1;
          if (end == '\r') {
            // The usual CR LF ends the line here rather than in a state of its own.
            if (i < limit && p[i] == '\n') {
              ++i;
            } else {
              state_ = State::ValueLf;
            }
          }
          break;
        }
        case State::Name: {
          i = skip_tchars(p, i, limit);
          if (i - mark_ > kMaxFieldNameBytes) return failed(ParseFailure::too_large());
          if (i == limit) break;
          if (p[i] != ':') return failed(ParseFailure::token());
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
          mark_ = i;
          value_end_ = i;
          state_ = State::Value;
          [[fallthrough]];
        case State::Value: {
          i = skip_value(p, i, limit);
          if (i == limit) break;
          c = p[i];
          if (c != '\r' && c != '\n') return failed(ParseFailure::token());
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
      avail -= i;
      skipped += i;
      restart();
      continue;
    }
    HeadFeed out = finish(base, i);
    out.consumed = skipped + i;
    restart();
    return out;
  }
}

}  // namespace sq::http1
