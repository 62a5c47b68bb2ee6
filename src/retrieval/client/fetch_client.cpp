#include "retrieval/client/fetch_client.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/abort.h"
#include "retrieval/client/body_buffer.h"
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
  if (auto queued = worker_->submit(std::move(request), std::move(reply_tx)); !queued) {
    FetchError e = std::move(queued.error());
    e.set_url(url);
    return std::unexpected(std::move(e));
  }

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

// At most this much of a body is collected: a body whose announced length or
// received bytes exceed it fails the body stage at once, with kind Body and the
// ExchangeError below, and nothing more of it is read.
constexpr std::uint64_t kMaxBodyBytes = 64 * 1024 * 1024;

DocumentResult body_too_large() {
  auto error = http1::ExchangeError::body(
      IoError::custom(IoErrorKind::InvalidData,
                      "response body larger than " + std::to_string(kMaxBodyBytes) + " bytes"));
  return DocumentResult(std::unexpect, FetchErrorKind::body(), make_failure(std::move(error)));
}

// Collects the body with at most one copy: a single chunk is decoded where it
// lies; several go into one BodyBuffer, reserved for the whole announced length
// when there is one, so collecting costs about the body's size.
class BodyCollector {
 public:
  explicit BodyCollector(http1::BodyStream& body) : body_(body) {}

  std::optional<DocumentResult> poll(const Waker& waker) {
    if (!announced_checked_) {
      announced_checked_ = true;
      if (body_.remaining_hint().value_or(0) > kMaxBodyBytes) return body_too_large();
    }
    for (;;) {
      http1::BodyPoll p = body_.poll(waker);
      if (std::holds_alternative<http1::BodyPending>(p)) return std::nullopt;
      if (auto* chunk = std::get_if<http1::BodyChunk>(&p)) {
        received_ += chunk->bytes.size();
        if (received_ > kMaxBodyBytes) return body_too_large();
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
      case 1:
        // What is still announced is at most kMaxBodyBytes less what came.
        buffer_.reserve(static_cast<std::size_t>(first_.size() + bytes.size() +
                                                 body_.remaining_hint().value_or(0)));
        buffer_.append(first_.span());
        first_ = {};
        buffer_.append(bytes.span());
        return;
      default:
        buffer_.append(bytes.span());
    }
  }

  DocumentResult decode() {
    std::span<const std::byte> bytes;
    if (chunks_ == 1) {
      bytes = first_.span();
    } else if (chunks_ > 1) {
      bytes = buffer_.bytes();
    }
    auto doc = document::decode_price_document(bytes);
    if (!doc) {
      return DocumentResult(std::unexpect, FetchErrorKind::decode(),
                            make_failure(std::move(doc.error())));
    }
    return std::move(*doc);
  }

  http1::BodyStream& body_;
  bool announced_checked_ = false;
  std::uint64_t received_ = 0;
  std::size_t chunks_ = 0;
  http1::Bytes first_;
  BodyBuffer buffer_{kMaxBodyBytes};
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
