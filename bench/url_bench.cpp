// URL parsing costs: the program's own URL, a redirect location resolved
// against it, hosts that need IDNA or address parsing, and the referer text.

#include <benchmark/benchmark.h>

#include "base/debug_writer.h"
#include "retrieval/url/url.h"

namespace {

using sq::url::Url;

constexpr const char* kSpot = "https://api.coinbase.com/v2/prices/spot?currency=USD";

void parse_one(benchmark::State& state, const char* input) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto u = Url::parse(input);
    benchmark::DoNotOptimize(u);
    bytes += u ? u->href().size() : 0;
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(bytes);
}

void BM_ParseSpotUrl(benchmark::State& state) { parse_one(state, kSpot); }
BENCHMARK(BM_ParseSpotUrl);

void BM_ParseWithCredentialsAndPort(benchmark::State& state) {
  parse_one(state, "https://user:secret@proxy.example.net:3128/");
}
BENCHMARK(BM_ParseWithCredentialsAndPort);

void BM_ParseIpv4Host(benchmark::State& state) { parse_one(state, "http://192.0.2.10:8080/x"); }
BENCHMARK(BM_ParseIpv4Host);

void BM_ParseIpv6Host(benchmark::State& state) {
  parse_one(state, "https://[2001:db8::8a2e:370:7334]/v2/prices/spot");
}
BENCHMARK(BM_ParseIpv6Host);

void BM_ParseIdnHost(benchmark::State& state) {
  parse_one(state,
            "https://b\xC3\xBC"
            "cher.example/v2/prices/spot");
}
BENCHMARK(BM_ParseIdnHost);

void BM_ParseLongPercentEncodedPath(benchmark::State& state) {
  parse_one(state,
            "https://api.coinbase.com/a b/c d/%7Bsegment%7D/\xC3\xA9t\xC3\xA9/../x?q=a b&r=\"c\"");
}
BENCHMARK(BM_ParseLongPercentEncodedPath);

void BM_ResolveLocation(benchmark::State& state) {
  const Url base = *Url::parse(kSpot);
  for (auto _ : state) {
    auto u = Url::parse("../v3/prices/spot?currency=EUR", base);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResolveLocation);

void BM_RefererText(benchmark::State& state) {
  const Url url = *Url::parse("https://user:pw@api.coinbase.com/v2/prices/spot?currency=USD#x");
  for (auto _ : state) {
    Url copy = url;
    copy.clear_credentials();
    copy.clear_fragment();
    benchmark::DoNotOptimize(copy.href().data());
  }
}
BENCHMARK(BM_RefererText);

void BM_DebugRendering(benchmark::State& state) {
  const Url url = *Url::parse(kSpot);
  std::string out;
  for (auto _ : state) {
    out.clear();
    sq::DebugWriter w(out);
    url.debug(w);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DebugRendering);

}  // namespace
