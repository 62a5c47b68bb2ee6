#pragma once
// FetchClient: a synchronous HTTP client handle whose network work runs on a
// worker thread with a single-threaded event loop. No Asio type appears here.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "retrieval/client/fetch_error.h"
#include "retrieval/document/price_document.h"

namespace sq::client {

class ClientWorker;  // the shared worker handle
class ResponseState;

class ExchangeResponse {
 public:
  ExchangeResponse(ExchangeResponse&&) noexcept;
  ExchangeResponse& operator=(ExchangeResponse&&) noexcept;
  ~ExchangeResponse();

  // Consumes the response: collects the whole body within the response's time
  // limit (counted from this call) and decodes it. The response, and with it
  // its share of the worker, is released in every outcome.
  std::expected<document::ApiResponse, FetchError> read_document() &&;

 private:
  friend class FetchClient;
  explicit ExchangeResponse(std::unique_ptr<ResponseState> state);
  std::unique_ptr<ResponseState> state_;
};

inline constexpr std::chrono::seconds kDefaultTimeLimit{30};

// What a client may be opened with. The program uses the defaults unchanged.
struct ClientSettings {
  // Bounds the wait for a response head, and separately the body stage.
  std::optional<std::chrono::nanoseconds> time_limit = kDefaultTimeLimit;
};

class FetchClient {
 public:
  // Starts the worker and returns once it reports ready.
  static std::expected<FetchClient, FetchError> open(const ClientSettings& settings = {});

  FetchClient(FetchClient&&) noexcept;
  FetchClient& operator=(FetchClient&&) noexcept;
  ~FetchClient();

  // GET `url`; returns once the response head has arrived.
  std::expected<ExchangeResponse, FetchError> fetch(std::string_view url);

 private:
  FetchClient(std::shared_ptr<ClientWorker> worker, std::optional<std::chrono::nanoseconds> limit);
  std::shared_ptr<ClientWorker> worker_;
  std::optional<std::chrono::nanoseconds> time_limit_;
};

}  // namespace sq::client
