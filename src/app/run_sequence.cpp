#include "app/run_sequence.h"

#include <string>
#include <utility>

#include "app/amount.h"
#include "app/price_line.h"
#include "retrieval/client/fetch_client.h"

namespace sq::app {
namespace {

// Fetches with a client that is released before the caller sees the result: on
// a failed fetch that is the last hold on the worker, which is then joined.
std::expected<client::ExchangeResponse, client::FetchError> fetch_releasing(
    client::FetchClient&& opened) {
  client::FetchClient client = std::move(opened);
  return client.fetch(kSpotPriceUrl);
}

}  // namespace

RunResult run_sequence() {
  auto opened = client::FetchClient::open();
  if (!opened) return std::unexpected(RunFailure(std::move(opened.error())));

  auto fetched = fetch_releasing(std::move(*opened));
  if (!fetched) return std::unexpected(RunFailure(std::move(fetched.error())));

  // Releases the response, and with it the worker, in every outcome.
  auto document = std::move(*fetched).read_document();
  if (!document) return std::unexpected(RunFailure(std::move(document.error())));

  std::string amount = std::move(document->data.amount);
  auto price = convert_amount(amount);
  if (!price) return std::unexpected(RunFailure(std::move(price.error())));
  print_price_line(*price);
  return {};
}

}  // namespace sq::app
