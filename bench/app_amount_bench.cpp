// The amount conversion on typical and adversarial texts, and the price line.

#include <benchmark/benchmark.h>

#include <string>

#include "app/amount.h"
#include "app/price_line.h"

namespace {

// Times one conversion per iteration of a text built before the loop, so building it costs nothing
// in the figures. The conversion cases share this loop and differ in their text; results are not
// inspected, so a rejected text is timed too. The price line has its own loop.
void run_conversion(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = sq::app::convert_amount(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ConvertTypical(benchmark::State& state) { run_conversion(state, "68123.455"); }
BENCHMARK(BM_ConvertTypical);

void BM_ConvertSeventeenDigits(benchmark::State& state) {
  run_conversion(state, "68123.455000000001");
}
BENCHMARK(BM_ConvertSeventeenDigits);

// A tie that only a digit far beyond the 768th decides.
void BM_ConvertLongTie(benchmark::State& state) {
  // The literal is 1 + 2^-53, halfway between two adjacent doubles; the final 1 lifts it just
  // above.
  std::string text = "1.00000000000000011102230246251565404236316680908203125" +
                     std::string(static_cast<std::size_t>(state.range(0)), '0') + "1";
  run_conversion(state, text);
}
BENCHMARK(BM_ConvertLongTie)->Arg(800)->Arg(100000);

// Exactly 5 after a run of zeros that the exponent cancels.
void BM_ConvertLongZeroRun(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  // With n = 2 this gives 0.005e3, which is 5.
  run_conversion(state, "0." + std::string(n, '0') + "5e" + std::to_string(n + 1));
}
BENCHMARK(BM_ConvertLongZeroRun)->Arg(1 << 16)->Arg(64 << 20);

// Every digit significant, about 3.14.
void BM_ConvertLongSignificand(benchmark::State& state) {
  auto n = static_cast<std::size_t>(state.range(0));
  std::string text;
  text.reserve(n + 24);
  for (std::size_t i = 0; i < n; ++i) text += "31415926"[i % 8];
  // One digit stays before the point: n = 4 gives 3141e-3, or 3.141.
  text += "e-" + std::to_string(n - 1);
  run_conversion(state, text);
}
BENCHMARK(BM_ConvertLongSignificand)->Arg(1 << 16)->Arg(64 << 20);

void BM_ConvertInvalid(benchmark::State& state) { run_conversion(state, "68,123.45"); }
BENCHMARK(BM_ConvertInvalid);

void BM_FormatPriceLine(benchmark::State& state) {
  for (auto _ : state) {
    // The lowest 64-bit value, written as a subtraction because 9223372036854775808 does not fit a
    // signed literal.
    auto line = sq::app::format_price_line(-9223372036854775807 - 1);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatPriceLine);

}  // namespace
