// Feeds arbitrary bytes to the chunked decoder in pieces chosen by the input.
// Every piece lives in a heap buffer of exactly its size; data slices must lie
// inside the piece and end where the decoder says it stopped, and the decoded
// bytes and the outcome must be the same as for one whole feed.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/http1/chunk_decoder.h"

namespace {

using sq::http1::ChunkDecoder;
using sq::http1::ChunkFailure;
using sq::http1::ChunkStep;

struct Outcome {
  std::string data;
  std::size_t consumed = 0;
  bool end = false;
  std::optional<ChunkFailure> failure;
  bool operator==(const Outcome&) const = default;
};

Outcome decode(const std::uint8_t* bytes, std::size_t size, const std::vector<std::size_t>& cuts) {
  ChunkDecoder d;
  Outcome out;
  std::size_t from = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    std::size_t to = k < cuts.size() ? cuts[k] : size;
    std::size_t n = to - from;
    auto exact = std::make_unique<std::byte[]>(n);
    if (n) std::memcpy(exact.get(), bytes + from, n);
    from = to;
    std::span<const std::byte> in(exact.get(), n);
    while (!in.empty()) {
      ChunkStep s = d.decode(in);
      if (s.consumed > in.size()) std::abort();
      if (!s.data.empty()) {
        if (s.data.data() < in.data() || s.data.data() + s.data.size() != in.data() + s.consumed) {
          std::abort();
        }
        out.data.append(reinterpret_cast<const char*>(s.data.data()), s.data.size());
      } else if (s.consumed == 0 && !s.end && !s.failure) {
        std::abort();  // no progress on non-empty input
      }
      out.consumed += s.consumed;
      if (s.failure) {
        out.failure = s.failure;
        return out;
      }
      if (s.end) {
        out.end = true;
        if (d.on_eof()) std::abort();
        return out;
      }
      in = in.subspan(s.consumed);
    }
  }
  out.failure = d.on_eof();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Outcome whole = decode(data, size, {});
  std::vector<std::size_t> cuts;
  if (size > 0) {
    std::size_t step = 1 + data[0] % 11;
    for (std::size_t at = step; at < size; at += step + (data[at] & 3)) cuts.push_back(at);
  }
  if (!(decode(data, size, cuts) == whole)) std::abort();
  return 0;
}
