// Costs of the connect path on loopback: a pool round trip, a hosts-file
// lookup, and a whole connect (socket, nonblocking, connect, readiness wait,
// pending error, TCP_NODELAY).

#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "retrieval/net/host_connector.h"
#include "retrieval/net/testing/net_test_support.h"

namespace {

using namespace sq::net;

asio::awaitable<void> pool_once(BlockingPool& pool, int& out) {
  auto r = co_await pool.run([] { return 1; });
  out += r ? *r : 0;
}

void BM_BlockingPoolRoundTrip(benchmark::State& state) {
  asio::io_context io;
  BlockingPool pool;
  int sum = 0;
  for (auto _ : state) {
    asio::co_spawn(io, pool_once(pool, sum), asio::detached);
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_BlockingPoolRoundTrip);

void BM_ResolveLocalhost(benchmark::State& state) {
  for (auto _ : state) {
    auto r = NameResolver::resolve_blocking("localhost");
    if (!r) state.SkipWithError("lookup failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ResolveLocalhost);

void BM_LoopbackConnect(benchmark::State& state) {
  asio::io_context io;
  BlockingPool pool;
  HostConnector connector(io.get_executor(), pool);
  testing::Listener listener(AF_INET);
  for (auto _ : state) {
    auto r = testing::run_to_end(io, connector.connect_addresses({listener.address()}));
    if (!r) {
      state.SkipWithError("connect failed");
      break;
    }
    listener.accept();  // keep the backlog empty
  }
}
BENCHMARK(BM_LoopbackConnect);

}  // namespace
