// Feeds arbitrary bytes to the response head parser, whole and in pieces. Every
// feed gets a heap buffer of exactly its size, so an over-read is caught; the
// outcome must not depend on where the input was split, and the parser must
// never claim to have consumed more than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "retrieval/http1/body_framing.h"
#include "retrieval/http1/head_parser.h"

namespace {

using sq::http1::HeadFeed;
using sq::http1::NeedMore;
using sq::http1::ParseFailure;
using sq::http1::ResponseHead;
using sq::http1::ResponseHeadParser;

struct Outcome {
  std::size_t consumed = 0;
  int kind = 0;  // 0 need more, 1 head, 2 failure
  ResponseHead head;
  ParseFailure failure{};

  bool operator==(const Outcome& o) const {
    if (consumed != o.consumed || kind != o.kind) return false;
    if (kind == 2) return failure == o.failure;
    if (kind == 1) {
      return head.status == o.head.status && head.version == o.head.version &&
             head.headers == o.head.headers;
    }
    return true;
  }
};

// Feeds `input` cut at the given offsets, keeping unconsumed bytes for the next feed.
Outcome feed(const std::uint8_t* data, std::size_t size, const std::vector<std::size_t>& cuts) {
  ResponseHeadParser parser;
  std::string pending;
  Outcome out;
  std::size_t from = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    std::size_t to = k < cuts.size() ? cuts[k] : size;
    pending.append(reinterpret_cast<const char*>(data) + from, to - from);
    from = to;
    auto exact = std::make_unique<std::byte[]>(pending.size());
    if (!pending.empty()) std::memcpy(exact.get(), pending.data(), pending.size());
    HeadFeed r = parser.feed(std::span<const std::byte>(exact.get(), pending.size()));
    if (r.consumed > pending.size()) std::abort();
    out.consumed += r.consumed;
    pending.erase(0, r.consumed);
    if (auto* h = std::get_if<ResponseHead>(&r.outcome)) {
      out.kind = 1;
      out.head = std::move(*h);
      return out;
    }
    if (auto* f = std::get_if<ParseFailure>(&r.outcome)) {
      out.kind = 2;
      out.failure = *f;
      return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Outcome whole = feed(data, size, {});
  if (whole.consumed > size) std::abort();

  // Split points drawn from the input itself, so the fuzzer explores them too.
  std::vector<std::size_t> cuts;
  if (size > 0) {
    std::size_t step = 1 + data[0] % 17;
    for (std::size_t at = step; at < size; at += step + (data[at] & 7)) cuts.push_back(at);
  }
  Outcome split = feed(data, size, cuts);
  if (!(split == whole)) std::abort();
  Outcome halves = feed(data, size, {size / 2});
  if (!(halves == whole)) std::abort();

  if (whole.kind == 1) {
    // Names come out lower-cased, and the fields as adding them one by one
    // (byte-exact copies) would give.
    sq::http1::ResponseFields rebuilt;
    for (const sq::http1::FieldView f : whole.head.headers) {
      for (char c : f.name) {
        if (c >= 'A' && c <= 'Z') std::abort();
      }
      rebuilt.add(f.name, f.value);
    }
    if (!(rebuilt == whole.head.headers)) std::abort();
    (void)sq::http1::choose_body_framing(whole.head, "GET");
    (void)sq::http1::keep_alive_answer(whole.head);
  }
  return 0;
}
