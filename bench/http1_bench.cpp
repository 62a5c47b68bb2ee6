// HTTP/1.1 framing throughput: parsing a typical response head, and decoding
// large chunks (measured against a plain copy of the same data bytes).

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "retrieval/http1/chunk_decoder.h"
#include "retrieval/http1/head_parser.h"

namespace {

const std::string kHead =
    "HTTP/1.1 200 OK\r\n"
    "Date: Tue, 04 Jun 2024 10:21:17 GMT\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Content-Length: 84\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: public, max-age=30\r\n"
    "Vary: Accept-Encoding\r\n"
    "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Server: edge\r\n"
    "ETag: W/\"54-8f1a2c3d4e5f\"\r\n"
    "\r\n";

void BM_ParseHead10Fields(benchmark::State& state) {
  sq::http1::ResponseHeadParser parser;
  for (auto _ : state) {
    auto r = parser.feed(kHead);
    benchmark::DoNotOptimize(r);
    if (!std::holds_alternative<sq::http1::ResponseHead>(r.outcome)) state.SkipWithError("parse");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseHead10Fields);

// The largest head the parser accepts whole: 100 fields, just under 417792 bytes.
void BM_ParseLargestHead(benchmark::State& state) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 100; ++i) {
    head += "X-Filler-" + std::to_string(i) + ": " + std::string(4000, 'v') + "\r\n";
  }
  head += "\r\n";
  sq::http1::ResponseHeadParser parser;
  for (auto _ : state) {
    auto r = parser.feed(head);
    benchmark::DoNotOptimize(r);
    if (!std::holds_alternative<sq::http1::ResponseHead>(r.outcome)) state.SkipWithError("parse");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseLargestHead);

// The parse alone (scanning and checking in place, recording where the fields
// are), without building the owned field list: the head minus its last CR LF.
void BM_ScanHead10FieldsInPlace(benchmark::State& state) {
  sq::http1::ResponseHeadParser parser;
  std::string_view partial(kHead.data(), kHead.size() - 2);
  for (auto _ : state) {
    parser.reset();
    auto r = parser.feed(partial);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * partial.size()));
}
BENCHMARK(BM_ScanHead10FieldsInPlace);

constexpr const char* kNames[] = {"date",
                                  "content-type",
                                  "content-length",
                                  "connection",
                                  "cache-control",
                                  "vary",
                                  "strict-transport-security",
                                  "x-content-type-options",
                                  "server",
                                  "etag"};
constexpr const char* kWireNames[] = {"Date",
                                      "Content-Type",
                                      "Content-Length",
                                      "Connection",
                                      "Cache-Control",
                                      "Vary",
                                      "Strict-Transport-Security",
                                      "X-Content-Type-Options",
                                      "Server",
                                      "ETag"};
constexpr const char* kValues[] = {"Tue, 04 Jun 2024 10:21:17 GMT",
                                   "application/json; charset=utf-8",
                                   "84",
                                   "keep-alive",
                                   "public, max-age=30",
                                   "Accept-Encoding",
                                   "max-age=31536000; includeSubDomains; preload",
                                   "nosniff",
                                   "edge",
                                   "W/\"54-8f1a2c3d4e5f\""};

// The floor set by the field list type: building the same 10 fields of a
// response head (one text buffer, one index) from the head's bytes, as the
// parser hands them over, without parsing.
void BM_BuildSameFieldList(benchmark::State& state) {
  std::vector<sq::http1::FieldView> fields;
  for (int i = 0; i < 10; ++i) {
    const std::string name = std::string(kWireNames[i]) + ":";
    const std::size_t at = kHead.find(name);
    const std::size_t value_at = kHead.find_first_not_of(' ', at + name.size());
    fields.push_back({std::string_view(kHead).substr(at, name.size() - 1),
                      std::string_view(kHead).substr(value_at, std::strlen(kValues[i]))});
  }
  for (auto _ : state) {
    sq::http1::ResponseHead h;
    h.headers.assign(fields.size(), [&](std::size_t i) { return fields[i]; });
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_BuildSameFieldList);

// For comparison, the same fields as a list of owned name and value strings
// (20 strings, 7 of them longer than the inline capacity), as request heads
// hold them.
void BM_BuildSameOwnedFields(benchmark::State& state) {
  for (auto _ : state) {
    sq::http1::HeaderList list;
    list.reserve(10);
    for (int i = 0; i < 10; ++i) list.emplace_back(std::string(kNames[i]), std::string(kValues[i]));
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_BuildSameOwnedFields);

// Fixed cost of one parse: a head with no fields.
void BM_ParseMinimalHead(benchmark::State& state) {
  sq::http1::ResponseHeadParser parser;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  for (auto _ : state) {
    auto r = parser.feed(head);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
BENCHMARK(BM_ParseMinimalHead);

std::string chunked_body(std::size_t chunk, std::size_t count) {
  std::string body;
  char line[32];
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "%zx\r\n", chunk);
    body += line;
    body.append(chunk, static_cast<char>('a' + i % 26));
    body += "\r\n";
  }
  body += "0\r\n\r\n";
  return body;
}

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kChunks = 128;  // 8 MiB of data

// The framing alone: the decoder reads each size line and returns a view of the
// data without touching it, so the figure is chunks per second, not bytes;
// BM_ChunkDecodeAndCopy below is the throughput of a decode that delivers them.
void BM_ChunkDecode(benchmark::State& state) {
  const std::string body = chunked_body(kChunk, kChunks);
  for (auto _ : state) {
    sq::http1::ChunkDecoder d;
    std::span<const std::byte> in = std::as_bytes(std::span<const char>(body.data(), body.size()));
    std::size_t data = 0;
    while (!in.empty()) {
      auto s = d.decode(in);
      data += s.data.size();
      if (s.end || s.failure) break;
      in = in.subspan(s.consumed);
    }
    benchmark::DoNotOptimize(data);
  }
  state.counters["chunks"] = benchmark::Counter(static_cast<double>(state.iterations() * kChunks),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChunkDecode);

// What a consumer does with the pieces: decode, then copy each into one buffer.
void BM_ChunkDecodeAndCopy(benchmark::State& state) {
  const std::string body = chunked_body(kChunk, kChunks);
  std::vector<char> out(kChunk * kChunks);
  for (auto _ : state) {
    sq::http1::ChunkDecoder d;
    std::span<const std::byte> in = std::as_bytes(std::span<const char>(body.data(), body.size()));
    std::size_t at = 0;
    while (!in.empty()) {
      auto s = d.decode(in);
      std::memcpy(out.data() + at, s.data.data(), s.data.size());
      at += s.data.size();
      if (s.end || s.failure) break;
      in = in.subspan(s.consumed);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}
BENCHMARK(BM_ChunkDecodeAndCopy);

// The yardstick: copying the same data bytes, chunk by chunk, with no decoding.
void BM_MemcpySameBytes(benchmark::State& state) {
  const std::string body = chunked_body(kChunk, kChunks);
  std::vector<char> out(kChunk * kChunks);
  const std::size_t line = std::snprintf(nullptr, 0, "%zx\r\n", kChunk);
  for (auto _ : state) {
    const char* src = body.data() + line;
    for (std::size_t i = 0; i < kChunks; ++i) {
      std::memcpy(out.data() + i * kChunk, src, kChunk);
      src += kChunk + 2 + line;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}
BENCHMARK(BM_MemcpySameBytes);

}  // namespace
