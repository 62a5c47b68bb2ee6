#include "retrieval/http1/connection_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/http1/body_channel.h"
#include "retrieval/http1/body_framing.h"
#include "retrieval/http1/chunk_decoder.h"
#include "retrieval/http1/head_parser.h"
#include "retrieval/http1/head_writer.h"
#include "retrieval/http1/read_buffer.h"
#include "retrieval/http1/wakeup.h"
#include "retrieval/net/event_loop.h"

namespace sq::http1 {

using asio::experimental::awaitable_operators::operator||;

namespace {

// A close-delimited body is read in pieces of this size; other bodies may take
// up to kBodyRead bytes per read.
constexpr std::size_t kCloseDelimitedRead = 8192;
constexpr std::size_t kBodyRead = 16384;
constexpr std::size_t kHeadRead = 8192;
// The most a dropped body may still read from what has arrived to keep its
// connection: a rest that is at hand but larger closes it. 1 MiB is read in
// about a millisecond (TLS included), well within what a deadline allows, and
// a redirect's body is rarely more than a page; reopening costs one handshake,
// which is cheaper than reading on far past that.
constexpr std::size_t kDrainLimit = 1024 * 1024;

using Result = std::expected<Response, ExchangeError>;

// Waits report their outcome in `ec` instead of throwing.
auto no_throw(std::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One request handed from send_request to the connection's task. Loop thread only.
struct Exchange {
  RequestHead head;
  std::optional<Result> result;
  asio::steady_timer* waiter = nullptr;  // in the requester's frame while it waits
  bool abandoned = false;                // the requester stopped waiting
};

}  // namespace

struct ConnectionDriver::ConnectionState {
  enum class Reading : std::uint8_t { Idle, Head, Body, Closed };

  explicit ConnectionState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  bool ready() const { return reading == Reading::Idle && !pending; }

  // Tells every callback waiting for the connection to settle. Normal path only: it
  // touches the loop.
  void settle() {
    bool is_ready = ready();
    auto callbacks = std::move(settle_callbacks);
    settle_callbacks.clear();
    for (auto& cb : callbacks) {
      asio::post(executor, [cb = std::move(cb), is_ready] { cb(is_ready); });
    }
  }

  asio::any_io_executor executor;
  std::shared_ptr<detail::Wakeup> wake;
  Reading reading = Reading::Idle;
  Version peer_version = Version::Http11;
  bool handle_gone = false;
  std::shared_ptr<Exchange> pending;          // handed over, not yet taken by the task
  std::shared_ptr<detail::BodyChannel> body;  // the body being handed over
  std::optional<ExchangeError> start_failure;
  std::vector<std::function<void(bool)>> settle_callbacks;
};

namespace {

using ConnectionState = ConnectionDriver::ConnectionState;

void deliver(Exchange& ex, Result r) {
  if (ex.result) return;
  ex.result = std::move(r);
  if (ex.waiter) ex.waiter->cancel();
}

// The connection's task state. It lives in the task's coroutine frame, so
// destroying the event loop destroys it, and the Transport with it.
class Connection {
 public:
  Connection(std::shared_ptr<ConnectionState> state, net::TransportPtr transport,
             const asio::any_io_executor& ex, int wake_fd, bool first_request_at_once)
      : state_(std::move(state)),
        transport_(std::move(transport)),
        wake_fd_(ex, wake_fd),
        first_request_at_once_(first_request_at_once) {}

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (finished_) return;
    // The loop is being torn down with this task suspended: nothing here may
    // touch the loop, only plain state and the body consumer's waker.
    state_->reading = ConnectionState::Reading::Closed;
    if (channel_) channel_->abandon();
    if (state_->pending)
      state_->pending->result = std::unexpected(ExchangeError::canceled("connection closed"));
    if (in_flight_) {
      in_flight_->result = std::unexpected(
          ExchangeError::with_tag(ExchangeErrorKindTag::Io, message_failure("connection closed")));
    }
  }

  asio::awaitable<void> run();

 private:
  enum class IdleOutcome : std::uint8_t { Serve, Closed, Failed };

  asio::awaitable<IdleOutcome> idle(std::optional<ExchangeError>& failure);
  // Before the first request of a connection opened for it: waits for the
  // request (or the handle's release) without reading.
  asio::awaitable<IdleOutcome> await_first_request();
  // True when the connection may carry another request afterwards.
  asio::awaitable<bool> serve(Exchange& ex);
  asio::awaitable<bool> pump_body(BodyFraming framing);
  void close(std::optional<ExchangeError> failure);
  // The failure of a request whose head could not be written or flushed.
  ExchangeError head_not_sent(IoError write_failure);

  asio::awaitable<void> wake_wait();
  // Waits for the Transport to be ready again, or for a wake-up. An error only
  // when the Transport can no longer be waited on.
  asio::awaitable<net::IoResult<void>> transport_or_wake();

  std::shared_ptr<ConnectionState> state_;
  net::TransportPtr transport_;
  asio::posix::stream_descriptor wake_fd_;
  ReadBuffer buf_;
  ResponseHeadParser parser_;
  std::shared_ptr<detail::BodyChannel> channel_;  // the body being handed over
  std::shared_ptr<Exchange> in_flight_;           // taken, head not yet delivered
  bool first_request_at_once_;
  bool finished_ = false;
};

asio::awaitable<void> Connection::wake_wait() {
  if (state_->wake->drain()) co_return;
  // Drained just before waiting on the loop's own thread, so a later bump is a
  // fresh readiness edge the reactor will see.
  std::error_code ec;
  co_await wake_fd_.async_wait(asio::posix::descriptor_base::wait_read, no_throw(ec));
  state_->wake->drain();
}

asio::awaitable<net::IoResult<void>> Connection::transport_or_wake() {
  if (state_->wake->drain()) co_return net::IoResult<void>{};
  auto r = co_await (transport_->wait_ready() || wake_wait());
  if (auto* ready = std::get_if<net::IoResult<void>>(&r)) co_return std::move(*ready);
  co_return net::IoResult<void>{};  // woken
}

asio::awaitable<void> Connection::run() {
  for (bool first = true;; first = false) {
    std::optional<ExchangeError> failure;
    IdleOutcome o =
        first && first_request_at_once_ ? co_await await_first_request() : co_await idle(failure);
    if (o != IdleOutcome::Serve) {
      close(std::move(failure));
      break;
    }
    std::shared_ptr<Exchange> ex = std::move(state_->pending);
    state_->pending.reset();
    state_->reading = ConnectionState::Reading::Head;
    in_flight_ = ex;
    bool reusable = co_await serve(*ex);
    in_flight_.reset();
    if (channel_) {
      channel_->abandon();  // a no-op once the body ended or failed
      channel_.reset();
      state_->body.reset();
    }
    if (!reusable || !buf_.empty() || state_->handle_gone) {
      // Bytes left behind a finished response belong to no request.
      close(buf_.empty() ? std::nullopt : std::optional(ExchangeError::unexpected_message()));
      break;
    }
    state_->reading = ConnectionState::Reading::Idle;
    state_->settle();
  }
  finished_ = true;
}

asio::awaitable<Connection::IdleOutcome> Connection::idle(std::optional<ExchangeError>& failure) {
  for (;;) {
    if (state_->handle_gone && !state_->pending) co_return IdleOutcome::Closed;
    if (!buf_.empty()) {
      failure = ExchangeError::unexpected_message();
      co_return IdleOutcome::Failed;
    }
    auto room = buf_.prepare(kHeadRead);
    auto r = transport_->try_read(room);
    if (r) {
      if (*r == 0) co_return IdleOutcome::Closed;
      failure = ExchangeError::unexpected_message();
      co_return IdleOutcome::Failed;
    }
    if (!r.error().would_block()) {
      failure = ExchangeError::io(std::move(r.error()));
      co_return IdleOutcome::Failed;
    }
    if (state_->pending) co_return IdleOutcome::Serve;
    auto w = co_await transport_or_wake();
    if (!w) {
      failure = ExchangeError::io(std::move(w.error()));
      co_return IdleOutcome::Failed;
    }
  }
}

asio::awaitable<Connection::IdleOutcome> Connection::await_first_request() {
  for (;;) {
    if (state_->pending) co_return IdleOutcome::Serve;
    if (state_->handle_gone) co_return IdleOutcome::Closed;
    co_await wake_wait();
  }
}

asio::awaitable<bool> Connection::serve(Exchange& ex) {
  const Version peer = state_->peer_version;
  prepare_request_head(ex.head, peer);
  std::string wire;
  write_request_head(ex.head, peer, wire);
  auto bytes = std::as_bytes(std::span<const char>(wire.data(), wire.size()));
  auto sent = co_await net::async_write_all(*transport_, bytes);
  if (sent) sent = co_await net::async_flush(*transport_);
  if (!sent) {
    deliver(ex, std::unexpected(head_not_sent(std::move(sent.error()))));
    co_return false;
  }

  ResponseHead head;
  for (;;) {
    if (ex.abandoned) co_return false;
    HeadFeed fed = parser_.feed(buf_.data());
    buf_.consume(fed.consumed);
    if (auto* h = std::get_if<ResponseHead>(&fed.outcome)) {
      head = std::move(*h);
      break;
    }
    if (auto* f = std::get_if<ParseFailure>(&fed.outcome)) {
      deliver(ex, std::unexpected(ExchangeError::parse(*f)));
      co_return false;
    }
    // The parser fails the head once it holds kMaxHeadBytes, so this is > 0.
    auto room = buf_.prepare(std::min(kHeadRead, kMaxHeadBytes - buf_.size()));
    auto r = transport_->try_read(room);
    if (r) {
      if (*r == 0) {
        deliver(ex, std::unexpected(ExchangeError::incomplete_message()));
        co_return false;
      }
      buf_.commit(*r);
      continue;
    }
    if (!r.error().would_block()) {
      deliver(ex, std::unexpected(ExchangeError::io(std::move(r.error()))));
      co_return false;
    }
    if (auto w = co_await transport_or_wake(); !w) {
      deliver(ex, std::unexpected(ExchangeError::io(std::move(w.error()))));
      co_return false;
    }
  }

  if (head.version == Version::Http10) state_->peer_version = Version::Http10;
  auto framing = choose_body_framing(head, ex.head.method);
  if (!framing) {
    deliver(ex, std::unexpected(ExchangeError::parse(framing.error())));
    co_return false;
  }
  // After 101 the connection belongs to another protocol.
  const bool keep = keep_alive_answer(head) && head.status != 101;

  if (framing->kind == BodyFramingKind::Empty ||
      (framing->kind == BodyFramingKind::Length && framing->length == 0)) {
    deliver(ex, Response{std::move(head), BodyStream::empty()});
    co_return keep;
  }

  channel_ = std::make_shared<detail::BodyChannel>(state_->wake);
  state_->body = channel_;
  std::optional<std::uint64_t> announced;
  if (framing->kind == BodyFramingKind::Length) announced = framing->length;
  state_->reading = ConnectionState::Reading::Body;
  deliver(ex, Response{std::move(head), BodyStream(channel_, announced)});
  in_flight_.reset();
  if (ex.abandoned) co_return false;

  bool ended = co_await pump_body(*framing);
  co_return ended&& keep && framing->kind != BodyFramingKind::CloseDelimited;
}

asio::awaitable<bool> Connection::pump_body(BodyFraming framing) {
  ChunkDecoder chunks;
  std::uint64_t remaining = framing.length;
  std::optional<Bytes> held;  // decoded, waiting for the slot
  bool ended = false;
  bool draining = false;  // the consumer is gone: finish from what is at hand
  std::size_t drained = 0;

  for (;;) {
    if (!draining && channel_->consumer_gone()) {
      // One attempt, in this turn: what has arrived is read without the
      // read pacing's trip through the loop, up to kDrainLimit of body and
      // about as much on the wire (a flood of TLS records that carry no
      // data ends there too).
      draining = true;
      transport_->lift_read_pacing(kDrainLimit + kDrainLimit / 8);
    }
    if (held) {
      if (!draining && !channel_->writable()) {
        co_await wake_wait();
        continue;
      }
      if (!draining) channel_->offer(std::move(*held));
      held.reset();
    }
    if (ended) {
      channel_->end();
      co_return true;
    }

    if (!buf_.empty()) {
      auto data = buf_.data();
      switch (framing.kind) {
        case BodyFramingKind::Length: {
          auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, data.size()));
          held = buf_.split(take);
          remaining -= take;
          ended = remaining == 0;
          break;
        }
        case BodyFramingKind::CloseDelimited:
          held = buf_.split(data.size());
          break;
        case BodyFramingKind::Chunked: {
          ChunkStep step = chunks.decode(data);
          if (step.failure) {
            channel_->fail(ExchangeError::body(to_io_error(*step.failure)));
            co_return false;
          }
          if (step.data.empty()) {
            buf_.consume(step.consumed);
          } else {
            buf_.consume(static_cast<std::size_t>(step.data.data() - data.data()));
            held = buf_.split(step.data.size());
          }
          ended = step.end;
          break;
        }
        case BodyFramingKind::Empty:
          ended = true;
          break;
      }
      continue;
    }

    // Read more only while the slot is free.
    if (!draining && !channel_->writable()) {
      co_await wake_wait();
      continue;
    }
    auto room = buf_.prepare(framing.kind == BodyFramingKind::CloseDelimited ? kCloseDelimitedRead
                                                                             : kBodyRead);
    auto r = transport_->try_read(room);
    if (!r) {
      if (!r.error().would_block()) {
        channel_->fail(ExchangeError::body(std::move(r.error())));
        co_return false;
      }
      // The rest is not at hand (or the transport paced its reads): give up the connection.
      if (draining) co_return false;
      if (auto w = co_await transport_or_wake(); !w) {
        channel_->fail(ExchangeError::body(std::move(w.error())));
        co_return false;
      }
      continue;
    }
    if (*r == 0) {
      switch (framing.kind) {
        case BodyFramingKind::CloseDelimited:
          channel_->end();
          co_return true;
        case BodyFramingKind::Chunked:
          channel_->fail(ExchangeError::body(to_io_error(*chunks.on_eof())));
          co_return false;
        default:
          channel_->fail(ExchangeError::body(incomplete_body_error()));
          co_return false;
      }
    }
    buf_.commit(*r);
    if (draining && (drained += *r) > kDrainLimit) co_return false;
  }
}

ExchangeError Connection::head_not_sent(IoError write_failure) {
  // The peer may have said why first: an alert or a reset it sent before the
  // head went out is what a read shows now, and what the head's read would
  // have failed with had the write come a moment earlier. That failure, not
  // the write's, is the exchange's, so the report does not depend on which
  // direction met the peer's end first.
  auto r = transport_->try_read(buf_.prepare(kHeadRead));
  if (!r && !r.error().would_block()) return ExchangeError::io(std::move(r.error()));
  return ExchangeError::body_write(std::move(write_failure));
}

void Connection::close(std::optional<ExchangeError> failure) {
  state_->reading = ConnectionState::Reading::Closed;
  if (auto ex = std::move(state_->pending)) {
    state_->pending.reset();
    if (failure) {
      deliver(*ex, std::unexpected(ExchangeError::canceled(make_failure(std::move(*failure)))));
    } else {
      deliver(*ex, std::unexpected(ExchangeError::canceled("connection closed")));
    }
  }
  if (transport_) {
    (void)transport_->try_shutdown();
    transport_.reset();
  }
  state_->settle();
}

asio::awaitable<void> connection_task(std::unique_ptr<Connection> conn) { co_await conn->run(); }

}  // namespace

std::shared_ptr<ConnectionDriver> ConnectionDriver::start(asio::any_io_executor executor,
                                                          net::TransportPtr transport) {
  return start(std::move(executor), std::move(transport), false);
}

std::shared_ptr<ConnectionDriver> ConnectionDriver::start_for_request(
    asio::any_io_executor executor, net::TransportPtr transport) {
  return start(std::move(executor), std::move(transport), true);
}

std::shared_ptr<ConnectionDriver> ConnectionDriver::start(asio::any_io_executor executor,
                                                          net::TransportPtr transport,
                                                          bool first_request_at_once) {
  auto state = std::make_shared<ConnectionState>(executor);
  auto fail = [&](IoError e) {
    state->reading = ConnectionState::Reading::Closed;
    state->start_failure = ExchangeError::io(std::move(e));
    transport.reset();
    return std::make_shared<ConnectionDriver>(state);
  };
  auto wake = detail::Wakeup::create();
  if (!wake) return fail(std::move(wake.error()));
  state->wake = std::move(*wake);
  // The task waits on its own descriptor for the counter, closed with the task.
  int fd = ::fcntl(state->wake->fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(IoError::last_os_error());
  auto conn = std::make_unique<Connection>(state, std::move(transport), executor, fd,
                                           first_request_at_once);
  asio::co_spawn(executor, connection_task(std::move(conn)), net::rethrow_escaped);
  return std::make_shared<ConnectionDriver>(state);
}

ConnectionDriver::ConnectionDriver(std::shared_ptr<ConnectionState> state)
    : state_(std::move(state)) {}

ConnectionDriver::~ConnectionDriver() {
  state_->handle_gone = true;
  if (state_->wake) state_->wake->notify();
}

bool ConnectionDriver::ready() const { return state_->ready(); }

bool ConnectionDriver::settling() const {
  return state_->reading == ConnectionState::Reading::Body && state_->body &&
         state_->body->consumer_gone();
}

bool ConnectionDriver::closed() const {
  return state_->reading == ConnectionState::Reading::Closed;
}

Version ConnectionDriver::peer_version() const { return state_->peer_version; }

asio::awaitable<std::expected<Response, ExchangeError>> ConnectionDriver::send_request(
    RequestHead head) {
  std::shared_ptr<ConnectionState> state = state_;
  if (!state->ready()) {
    if (state->start_failure) {
      auto cause = make_failure(std::move(*state->start_failure));
      state->start_failure.reset();
      co_return std::unexpected(ExchangeError::canceled(std::move(cause)));
    }
    co_return std::unexpected(ExchangeError::canceled("connection was not ready"));
  }
  auto ex = std::make_shared<Exchange>();
  ex->head = std::move(head);
  state->pending = ex;
  state->wake->notify();

  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  struct WaiterGuard {
    Exchange& ex;
    ~WaiterGuard() { ex.waiter = nullptr; }
  } guard{*ex};
  ex->waiter = &timer;
  while (!ex->result) {
    std::error_code ec;
    co_await timer.async_wait(no_throw(ec));
    if (ex->result) break;
    // Woken without an answer: the requester was cancelled.
    ex->abandoned = true;
    if (state->pending == ex) {
      state->pending.reset();
    }
    state->wake->notify();
    co_return std::unexpected(ExchangeError::canceled("connection closed"));
  }
  co_return std::move(*ex->result);
}

void ConnectionDriver::on_settled(std::function<void(bool ready)> callback) {
  if (state_->ready() || state_->reading == ConnectionState::Reading::Closed) {
    bool is_ready = state_->ready();
    asio::post(state_->executor, [cb = std::move(callback), is_ready] { cb(is_ready); });
    return;
  }
  state_->settle_callbacks.push_back(std::move(callback));
}

asio::awaitable<BodyPoll> next_body_event(BodyStream& body) {
  struct Slot {
    std::mutex m;
    asio::steady_timer* timer = nullptr;
    bool woken = false;
  };
  auto slot = std::make_shared<Slot>();
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(slot->m);
    slot->timer = &timer;
  }
  struct Guard {
    Slot& s;
    ~Guard() {
      std::lock_guard lock(s.m);
      s.timer = nullptr;
    }
  } guard{*slot};
  for (;;) {
    {
      std::lock_guard lock(slot->m);
      slot->woken = false;
    }
    BodyPoll p = body.poll([slot] {
      std::lock_guard lock(slot->m);
      slot->woken = true;
      if (slot->timer) slot->timer->cancel();
    });
    if (!std::holds_alternative<BodyPending>(p)) co_return p;
    {
      std::lock_guard lock(slot->m);
      if (slot->woken) continue;
    }
    std::error_code ec;
    co_await timer.async_wait(no_throw(ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_return BodyFailed{ExchangeError::body_connection_error()};
    }
  }
}

}  // namespace sq::http1
