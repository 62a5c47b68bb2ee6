// Decoding throughput of the price document: large bodies whose unknown
// members carry most of the bytes, and a very deep unknown member.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <span>
#include <string>

#include "retrieval/document/price_document.h"

namespace {

constexpr std::size_t kLargeBody = 100u << 20;  // 100 MiB

// Unknown members around the real one, so the reader skips nearly all of it.
std::string wrap(const std::string& filler_a, const std::string& filler_b) {
  return "{\"meta\":" + filler_a + ",\"data\":{\"base\":\"BTC\",\"amount\":\"67012.34\"," +
         "\"extra\":" + filler_b + "},\"history\":" + filler_a + "}";
}

// Arrays of records with texts, numbers, literals and nesting, until `size`.
std::string mixed_filler(std::size_t size) {
  const std::string note(200, 'n');
  std::string out = "[";
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i != 0) out += ',';
    out += "{\"id\":" + std::to_string(100000 + i) + ",\"name\":\"Record number " +
           std::to_string(i) +
           " with an \\\"escaped\\\" quote and \\u00e9 caf\xc3\xa9\","
           "\"tags\":[\"alpha\",\"beta\",\"gamma\"],"
           "\"values\":[1.25,-3e5,0,42,true,false,null,-0.000125,6.02214076E+23],"
           "\"nested\":{\"a\":{\"b\":[[1,2],[3,[4,[5]]],{}]},\"c\":[]},"
           "\"note\":\"" +
           note + "\"}";
  }
  out += ']';
  return out;
}

// Numbers and small containers only: the most tokens per byte.
std::string structural_filler(std::size_t size) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i != 0) out += ',';
    out += "[1,22,333,-4.5,6e7,true,null,{\"k\":[0,{}]},[[],[8,9]]]";
  }
  out += ']';
  return out;
}

// Long texts with an occasional escape.
std::string text_filler(std::size_t size) {
  const std::string chunk = std::string(4000, 'x') + "\\n\\u20AC" + std::string(4000, 'y');
  std::string out = "[";
  for (std::size_t i = 0; out.size() < size; ++i) {
    if (i != 0) out += ',';
    out += '"' + chunk + '"';
  }
  out += ']';
  return out;
}

void run(benchmark::State& state, const std::string& body) {
  const std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(body.data()),
                                         body.size());
  for (auto _ : state) {
    auto result = sq::document::decode_price_document(bytes);
    if (!result) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(result->data.amount.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["body_MiB"] = static_cast<double>(body.size()) / (1 << 20);
}

void BM_LargeMixed(benchmark::State& state) {
  static const std::string body =
      wrap(mixed_filler(kLargeBody * 4 / 10), mixed_filler(kLargeBody / 5));
  run(state, body);
}
BENCHMARK(BM_LargeMixed)->Unit(benchmark::kMillisecond);

void BM_LargeStructural(benchmark::State& state) {
  static const std::string body =
      wrap(structural_filler(kLargeBody * 4 / 10), structural_filler(kLargeBody / 5));
  run(state, body);
}
BENCHMARK(BM_LargeStructural)->Unit(benchmark::kMillisecond);

void BM_LargeTexts(benchmark::State& state) {
  static const std::string body =
      wrap(text_filler(kLargeBody * 4 / 10), text_filler(kLargeBody / 5));
  run(state, body);
}
BENCHMARK(BM_LargeTexts)->Unit(benchmark::kMillisecond);

// A million nested arrays and objects, skipped with the explicit stack.
void BM_MillionDeep(benchmark::State& state) {
  static const std::string body = [] {
    std::string nest;
    for (int i = 0; i < 500'000; ++i) nest += "[{\"k\":";
    nest += "1";
    for (int i = 0; i < 500'000; ++i) nest += "}]";
    return wrap(nest, "0");
  }();
  run(state, body);
}
BENCHMARK(BM_MillionDeep)->Unit(benchmark::kMillisecond);

// The document as the service sends it.
void BM_ServiceDocument(benchmark::State& state) {
  static const std::string body =
      R"({"data":{"amount":"67012.345","base":"BTC","currency":"USD"}})";
  run(state, body);
}
BENCHMARK(BM_ServiceDocument);

}  // namespace
