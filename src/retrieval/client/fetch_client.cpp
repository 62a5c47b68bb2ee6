#include "retrieval/client/fetch_client.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/abort.h"
#include "retrieval/client/execute.h"
#include "retrieval/client/worker.h"

namespace sq::client {

// What a response holds: its share of the worker (declared first, so it is
// released last, after the body stream).
class ResponseState {
 public:
  ResponseState(std::shared_ptr<ClientWorker> worker, std::optional<std::chrono::nanoseconds> limit,
                ResponseParts parts)
      : worker(std::move(worker)), time_limit(limit), parts(std::move(parts)) {}

  std::shared_ptr<ClientWorker> worker;
  std::optional<std::chrono::nanoseconds> time_limit;
  ResponseParts parts;
};

// ---------------------------------------------------------------- FetchClient

FetchClient::FetchClient(std::shared_ptr<ClientWorker> worker,
                         std::optional<std::chrono::nanoseconds> limit)
    : worker_(std::move(worker)), time_limit_(limit) {}
FetchClient::FetchClient(FetchClient&&) noexcept = default;
FetchClient& FetchClient::operator=(FetchClient&&) noexcept = default;
FetchClient::~FetchClient() = default;

std::expected<FetchClient, FetchError> FetchClient::open(const ClientSettings& settings) {
  auto worker = ClientWorker::start();
  if (!worker) return std::unexpected(std::move(worker.error()));
  return FetchClient(std::move(*worker), settings.time_limit);
}

std::expected<ExchangeResponse, FetchError> FetchClient::fetch(std::string_view url_text) {
  auto parsed = url::Url::parse(url_text);
  if (!parsed) {
    return std::unexpected(
        FetchError(FetchErrorKind::builder(), make_failure(std::move(parsed.error()))));
  }
  url::Url url = std::move(*parsed);
  if (url.host_kind() == url::HostKind::None) {
    return std::unexpected(FetchError(FetchErrorKind::builder(), make_failure(BadScheme{}), url));
  }

  Request request{"GET", url, {}};

  if (!worker_) runtime_abort("core thread exited early");
  auto [reply_tx, reply_rx] = ReplySlot::make();
  worker_->submit(std::move(request), std::move(reply_tx));

  auto outcome = wait_with_limit<ReplySlot::PollResult>(
      [&](const Waker& w) { return reply_rx.poll(w); }, time_limit_);
  if (!outcome) {
    return std::unexpected(FetchError(FetchErrorKind::request(), make_failure(TimedOut{}), url));
  }
  if (std::holds_alternative<ReplySlot::Closed>(*outcome)) runtime_abort(kWorkerLostMessage);
  Reply& reply = std::get<Reply>(*outcome);
  if (!reply) {
    FetchError e = std::move(reply.error());
    e.set_url(url);
    return std::unexpected(std::move(e));
  }
  return ExchangeResponse(std::make_unique<ResponseState>(worker_, time_limit_, std::move(*reply)));
}

// ----------------------------------------------------------- ExchangeResponse

ExchangeResponse::ExchangeResponse(std::unique_ptr<ResponseState> state)
    : state_(std::move(state)) {}
ExchangeResponse::ExchangeResponse(ExchangeResponse&&) noexcept = default;
ExchangeResponse& ExchangeResponse::operator=(ExchangeResponse&&) noexcept = default;
ExchangeResponse::~ExchangeResponse() = default;

namespace {

using DocumentResult = std::expected<document::ApiResponse, FetchError>;

// Collects the body with at most one copy: a single chunk is decoded where it
// lies; several go into one buffer sized from the first two chunks plus at
// most 16 KiB of announced remainder.
class BodyCollector {
 public:
  static constexpr std::uint64_t kAnnouncedReserveLimit = 16384;

  explicit BodyCollector(http1::BodyStream& body) : body_(body) {}

  std::optional<DocumentResult> poll(const Waker& waker) {
    for (;;) {
      http1::BodyPoll p = body_.poll(waker);
      if (std::holds_alternative<http1::BodyPending>(p)) return std::nullopt;
      if (auto* chunk = std::get_if<http1::BodyChunk>(&p)) {
        take(std::move(chunk->bytes));
        continue;
      }
      if (auto* failed = std::get_if<http1::BodyFailed>(&p)) {
        return DocumentResult(std::unexpect, FetchErrorKind::body(),
                              make_failure(std::move(failed->error)));
      }
      return decode();
    }
  }

 private:
  void take(http1::Bytes bytes) {
    switch (chunks_++) {
      case 0:
        first_ = std::move(bytes);
        return;
      case 1: {
        std::uint64_t extra =
            std::min<std::uint64_t>(body_.remaining_hint().value_or(0), kAnnouncedReserveLimit);
        buffer_.reserve(first_.size() + bytes.size() + extra);
        append(first_);
        first_ = {};
        append(bytes);
        return;
      }
      default:
        append(bytes);
    }
  }

  void append(const http1::Bytes& b) {
    buffer_.insert(buffer_.end(), b.data(), b.data() + b.size());
  }

  DocumentResult decode() {
    std::span<const std::byte> bytes;
    if (chunks_ == 1) {
      bytes = first_.span();
    } else if (chunks_ > 1) {
      bytes = buffer_;
    }
    auto doc = document::decode_price_document(bytes);
    if (!doc) {
      return DocumentResult(std::unexpect, FetchErrorKind::decode(),
                            make_failure(std::move(doc.error())));
    }
    return std::move(*doc);
  }

  http1::BodyStream& body_;
  std::size_t chunks_ = 0;
  http1::Bytes first_;
  std::vector<std::byte> buffer_;
};

}  // namespace

std::expected<document::ApiResponse, FetchError> ExchangeResponse::read_document() && {
  std::unique_ptr<ResponseState> state = std::move(state_);
  std::optional<DocumentResult> result;
  {
    BodyCollector collector(state->parts.body);
    result = wait_with_limit<DocumentResult>([&](const Waker& w) { return collector.poll(w); },
                                             state->time_limit);
  }
  state.reset();  // the body stream, then the share of the worker
  if (!result)
    return std::unexpected(FetchError(FetchErrorKind::decode(), make_failure(TimedOut{})));
  return std::move(*result);
}

}  // namespace sq::client
