#pragma once
// The run of spotquote: open the client, fetch the spot price, read the
// document, convert the amount, print the price line.

#include <string_view>

#include "app/run_failure.h"

namespace sq::app {

inline constexpr std::string_view kSpotPriceUrl =
    "https://api.coinbase.com/v2/prices/spot?currency=USD";

RunResult run_sequence();

}  // namespace sq::app
