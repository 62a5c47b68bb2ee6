#include "retrieval/http1/connection_driver.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "retrieval/http1/body_channel.h"
#include "retrieval/http1/body_framing.h"
#include "retrieval/http1/chunk_decoder.h"
#include "retrieval/http1/head_parser.h"
#include "retrieval/http1/head_writer.h"
#include "retrieval/http1/read_buffer.h"
#include "retrieval/net/event_loop.h"
#include "retrieval/net/wake_flag.h"

namespace sq::http1 {

using asio::experimental::awaitable_operators::operator||;

namespace {

// A close-delimited body is read in pieces of this size; other bodies may take
// up to kBodyRead bytes per read. Each read is one hand-over to the body's
// consumer, a wake-up of its thread and one of this loop, so a read takes what
// has arrived across many TLS records (16 KiB each) rather than one, and the
// transport is told how much must still come, so that its wait can sleep
// until a good part of that has arrived (see Transport::expect_incoming).
constexpr std::size_t kCloseDelimitedRead = 8192;
constexpr std::size_t kBodyRead = 256 * 1024;
constexpr std::size_t kHeadRead = 8192;
// The most a dropped body may still read from what has arrived to keep its
// connection: a rest that is at hand but larger closes it. 1 MiB is read in
// about a millisecond (TLS included), well within what a deadline allows, and
// a redirect's body is rarely more than a page; reopening costs one handshake,
// which is cheaper than reading on far past that.
constexpr std::size_t kDrainLimit = 1024 * 1024;
// A body that promises nothing (chunked) is read in batches once this much of
// it has come: its reads then wait briefly for a quarter MiB at once.
constexpr std::uint64_t kBatchesAfter = 1024 * 1024;

using Result = std::expected<Response, ExchangeError>;

// One request handed from send_request to the connection's task. Loop thread only.
struct Exchange {
  RequestHead head;
  std::optional<Result> result;
  net::WakeFlag answered;  // set with the result
  bool abandoned = false;  // the requester stopped waiting
};

}  // namespace

// Loop thread only, except `post`, which any thread may call.
struct ConnectionDriver::ConnectionState {
  enum class Reading : std::uint8_t { Idle, Head, Body, Closed };

  ConnectionState(asio::any_io_executor ex, net::PostFromOutside from_outside)
      : executor(std::move(ex)), post(std::move(from_outside)) {}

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
  net::PostFromOutside post;
  // The task looks again: a request was handed over, the requester gave up,
  // the handle went, or the body's consumer took a chunk or let go.
  net::WakeFlag wake;
  Reading reading = Reading::Idle;
  Version peer_version = Version::Http11;
  bool handle_gone = false;
  std::shared_ptr<Exchange> pending;          // handed over, not yet taken by the task
  std::shared_ptr<detail::BodyChannel> body;  // the body being handed over
  std::vector<std::function<void(bool)>> settle_callbacks;
};

namespace {

using ConnectionState = ConnectionDriver::ConnectionState;

void deliver(Exchange& ex, Result r) {
  if (ex.result) return;
  ex.result = std::move(r);
  ex.answered.set();
}

// How the body's consumer, on whatever thread, makes the task look again:
// through the loop's one way in from outside, never touching the task's state
// off the loop.
std::function<void()> wake_from_anywhere(const std::shared_ptr<ConnectionState>& state) {
  return [post = state->post, weak = std::weak_ptr<ConnectionState>(state)] {
    post([weak] {
      if (auto s = weak.lock()) s->wake.set();
    });
  };
}

// What one read_some() found.
struct ReadSome {
  enum class Kind : std::uint8_t {
    Data,     // bytes were added to the read buffer
    End,      // the peer closed its side
    Failed,   // the read, or the wait for the transport, failed
    Nothing,  // nothing read: the caller looks at its state again, then reads again
  } kind;
  std::optional<IoError> failure = std::nullopt;
};

// The connection's task state. It lives in the task's coroutine frame, so
// destroying the event loop destroys it, and the Transport with it.
class Connection {
 public:
  Connection(std::shared_ptr<ConnectionState> state, net::TransportPtr transport,
             bool first_request_at_once)
      : state_(std::move(state)),
        transport_(std::move(transport)),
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
  enum class Wait : std::uint8_t { ForTheTransport, No };

  asio::awaitable<IdleOutcome> idle(std::optional<ExchangeError>& failure);
  // Before the first request of a connection opened for it: waits for the
  // request (or the handle's release) without reading.
  asio::awaitable<IdleOutcome> await_first_request();
  // One exchange; true when the connection may carry another request afterwards.
  asio::awaitable<bool> serve(Exchange& ex);
  // Writes the request head; false (the failure delivered) when it cannot be sent.
  asio::awaitable<bool> send_head(Exchange& ex);
  // Reads the response head, skipping informational ones; nullopt (the
  // failure delivered, or the requester gone) when none comes.
  asio::awaitable<std::optional<ResponseHead>> read_head(Exchange& ex);
  // Hands the body over; true when it was read to its end.
  asio::awaitable<bool> pump_body(BodyFraming framing);
  void close(std::optional<ExchangeError> failure);
  // The failure of a request whose head could not be written or flushed.
  ExchangeError head_not_sent(IoError write_failure);

  // Reads up to `want` bytes into the read buffer. When the transport would
  // block: with Wait::No, Nothing at once; otherwise Nothing once the
  // transport is ready again or a wake-up came, whichever is first.
  asio::awaitable<ReadSome> read_some(std::size_t want, Wait wait = Wait::ForTheTransport);

  std::shared_ptr<ConnectionState> state_;
  net::TransportPtr transport_;
  ReadBuffer buf_;
  ResponseHeadParser parser_;
  std::shared_ptr<detail::BodyChannel> channel_;  // the body being handed over
  std::shared_ptr<Exchange> in_flight_;           // taken, head not yet delivered
  bool first_request_at_once_;
  bool finished_ = false;
};

asio::awaitable<ReadSome> Connection::read_some(std::size_t want, Wait wait) {
  auto r = transport_->try_read(buf_.prepare(want));
  if (r) {
    if (*r == 0) co_return ReadSome{ReadSome::Kind::End};
    buf_.commit(*r);
    co_return ReadSome{ReadSome::Kind::Data};
  }
  if (!r.error().would_block()) co_return ReadSome{ReadSome::Kind::Failed, std::move(r.error())};
  if (wait == Wait::No) co_return ReadSome{ReadSome::Kind::Nothing};
  // Whichever comes first, the caller looks at its state again: a wake-up
  // that comes together with the transport's readiness is dropped by `||`,
  // but what it announced is in that state.
  auto woke = co_await (transport_->wait_ready() || state_->wake.wait());
  auto* ready = std::get_if<net::IoResult<void>>(&woke);
  if (ready != nullptr && !*ready) {
    co_return ReadSome{ReadSome::Kind::Failed, std::move(ready->error())};
  }
  co_return ReadSome{ReadSome::Kind::Nothing};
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
    // What the peer did comes before a request handed over in the same turn:
    // the connection is read once more before the request is taken.
    const bool request_waiting = state_->pending != nullptr;
    ReadSome r = co_await read_some(kHeadRead, request_waiting ? Wait::No : Wait::ForTheTransport);
    switch (r.kind) {
      case ReadSome::Kind::End:
        co_return IdleOutcome::Closed;
      case ReadSome::Kind::Data:
        failure = ExchangeError::unexpected_message();
        co_return IdleOutcome::Failed;
      case ReadSome::Kind::Failed:
        failure = ExchangeError::io(std::move(*r.failure));
        co_return IdleOutcome::Failed;
      case ReadSome::Kind::Nothing:
        if (request_waiting) co_return IdleOutcome::Serve;
        break;
    }
  }
}

asio::awaitable<Connection::IdleOutcome> Connection::await_first_request() {
  for (;;) {
    if (state_->pending) co_return IdleOutcome::Serve;
    if (state_->handle_gone) co_return IdleOutcome::Closed;
    co_await state_->wake.wait();
  }
}

asio::awaitable<bool> Connection::serve(Exchange& ex) {
  if (!co_await send_head(ex)) co_return false;
  std::optional<ResponseHead> head = co_await read_head(ex);
  if (!head) co_return false;

  if (head->version == Version::Http10) state_->peer_version = Version::Http10;
  auto framing = choose_body_framing(*head, ex.head.method);
  if (!framing) {
    deliver(ex, std::unexpected(ExchangeError::parse(framing.error())));
    co_return false;
  }
  // After 101 the connection belongs to another protocol.
  const bool keep = keep_alive_answer(*head) && head->status != 101;

  if (framing->kind == BodyFramingKind::Empty ||
      (framing->kind == BodyFramingKind::Length && framing->length == 0)) {
    deliver(ex, Response{std::move(*head), BodyStream::empty()});
    co_return keep;
  }

  channel_ = std::make_shared<detail::BodyChannel>(wake_from_anywhere(state_));
  state_->body = channel_;
  std::optional<std::uint64_t> announced;
  if (framing->kind == BodyFramingKind::Length) announced = framing->length;
  state_->reading = ConnectionState::Reading::Body;
  deliver(ex, Response{std::move(*head), BodyStream(channel_, announced)});
  in_flight_.reset();
  if (ex.abandoned) co_return false;

  bool ended = co_await pump_body(*framing);
  // An idle wait or the next head wakes for any byte.
  transport_->expect_incoming(0);
  transport_->read_in_batches(false);
  co_return ended&& keep && framing->kind != BodyFramingKind::CloseDelimited;
}

asio::awaitable<bool> Connection::send_head(Exchange& ex) {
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
  co_return true;
}

asio::awaitable<std::optional<ResponseHead>> Connection::read_head(Exchange& ex) {
  for (;;) {
    if (ex.abandoned) co_return std::nullopt;
    HeadFeed fed = parser_.feed(buf_.data());
    buf_.consume(fed.consumed);
    if (auto* h = std::get_if<ResponseHead>(&fed.outcome)) co_return std::move(*h);
    if (auto* f = std::get_if<ParseFailure>(&fed.outcome)) {
      deliver(ex, std::unexpected(ExchangeError::parse(*f)));
      co_return std::nullopt;
    }
    // The parser fails the head once it holds kMaxHeadBytes, so this is > 0.
    ReadSome r = co_await read_some(std::min(kHeadRead, kMaxHeadBytes - buf_.size()));
    if (r.kind == ReadSome::Kind::End) {
      deliver(ex, std::unexpected(ExchangeError::incomplete_message()));
      co_return std::nullopt;
    }
    if (r.kind == ReadSome::Kind::Failed) {
      deliver(ex, std::unexpected(ExchangeError::io(std::move(*r.failure))));
      co_return std::nullopt;
    }
  }
}

asio::awaitable<bool> Connection::pump_body(BodyFraming framing) {
  ChunkDecoder chunks;
  std::uint64_t remaining = framing.length;
  std::optional<Bytes> held;  // decoded, waiting for the slot
  std::optional<ChunkFailure> chunk_failure;
  bool ended = false;
  bool draining = false;  // the consumer is gone: finish from what is at hand
  std::size_t drained = 0;
  std::uint64_t read_so_far = 0;  // bytes of this body read off the transport
  bool batches = false;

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
        co_await state_->wake.wait();
        continue;
      }
      if (!draining) channel_->offer(std::move(*held));
      held.reset();
    }
    if (ended) {
      channel_->end();
      co_return true;
    }
    if (chunk_failure) {
      channel_->fail(ExchangeError::body(to_io_error(*chunk_failure)));
      co_return false;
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
          // The data of every chunk at hand is moved up against the first
          // chunk's, so that what one read brought is one hand-over however
          // many chunks it holds (a server's chunks are often 8-32 KiB).
          std::span<std::byte> at_hand = buf_.unconsumed();
          std::size_t front = 0;     // where the first chunk's data starts
          std::size_t gathered = 0;  // data bytes from `front` on
          std::size_t scanned = 0;
          while (scanned < at_hand.size() && !ended) {
            ChunkStep step = chunks.decode(at_hand.subspan(scanned));
            if (step.failure) {
              // Handed over after the data before it.
              chunk_failure = step.failure;
              break;
            }
            if (!step.data.empty()) {
              auto offset = static_cast<std::size_t>(step.data.data() - at_hand.data());
              if (gathered == 0) {
                front = offset;
              } else {
                std::memmove(at_hand.data() + front + gathered, step.data.data(), step.data.size());
              }
              gathered += step.data.size();
            }
            scanned += step.consumed;
            ended = step.end;
            if (step.consumed == 0) break;
          }
          if (gathered == 0) {
            buf_.consume(scanned);
          } else {
            buf_.consume(front);
            held = buf_.split(gathered);
            buf_.consume(scanned - front - gathered);
          }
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
      co_await state_->wake.wait();
      continue;
    }
    const std::size_t before = buf_.size();
    // What must still come lets the wait sleep until much of it is at hand
    // (every wake-up is a hand-over to the consumer's thread). Nothing of it
    // is in buf_: the data at hand was taken above, and what is left there is
    // at most the start of a chunk's size line.
    if (!draining) {
      std::uint64_t to_come = 0;
      if (framing.kind == BodyFramingKind::Length) {
        to_come = remaining;
      } else if (framing.kind == BodyFramingKind::Chunked &&
                 chunks.state() == ChunkDecoderState::Body) {
        to_come = chunks.remaining();
      }
      transport_->expect_incoming(to_come);
      if (!batches && framing.kind == BodyFramingKind::Chunked && read_so_far >= kBatchesAfter) {
        batches = true;
        transport_->read_in_batches(true);
      }
    }
    ReadSome r = co_await read_some(
        framing.kind == BodyFramingKind::CloseDelimited ? kCloseDelimitedRead : kBodyRead,
        draining ? Wait::No : Wait::ForTheTransport);
    switch (r.kind) {
      case ReadSome::Kind::Data:
        read_so_far += buf_.size() - before;
        if (draining && (drained += buf_.size() - before) > kDrainLimit) co_return false;
        break;
      case ReadSome::Kind::Nothing:
        // Drained: the rest is not at hand, so the connection is given up.
        if (draining) co_return false;
        break;
      case ReadSome::Kind::Failed:
        channel_->fail(ExchangeError::body(std::move(*r.failure)));
        co_return false;
      case ReadSome::Kind::End:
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
                                                          net::TransportPtr transport,
                                                          net::PostFromOutside from_outside) {
  return start(std::move(executor), std::move(transport), std::move(from_outside), false);
}

std::shared_ptr<ConnectionDriver> ConnectionDriver::start_for_request(
    asio::any_io_executor executor, net::TransportPtr transport,
    net::PostFromOutside from_outside) {
  return start(std::move(executor), std::move(transport), std::move(from_outside), true);
}

std::shared_ptr<ConnectionDriver> ConnectionDriver::start(asio::any_io_executor executor,
                                                          net::TransportPtr transport,
                                                          net::PostFromOutside from_outside,
                                                          bool first_request_at_once) {
  auto state = std::make_shared<ConnectionState>(executor, std::move(from_outside));
  auto conn = std::make_unique<Connection>(state, std::move(transport), first_request_at_once);
  asio::co_spawn(executor, connection_task(std::move(conn)), net::rethrow_escaped);
  return std::make_shared<ConnectionDriver>(state);
}

ConnectionDriver::ConnectionDriver(std::shared_ptr<ConnectionState> state)
    : state_(std::move(state)) {}

ConnectionDriver::~ConnectionDriver() {
  state_->handle_gone = true;
  state_->wake.set();
}

bool ConnectionDriver::ready() const { return state_->ready(); }

bool ConnectionDriver::settling() const {
  return state_->reading == ConnectionState::Reading::Body && state_->body &&
         state_->body->consumer_gone();
}

bool ConnectionDriver::closed() const {
  return state_->reading == ConnectionState::Reading::Closed;
}

asio::awaitable<std::expected<Response, ExchangeError>> ConnectionDriver::send_request(
    RequestHead head) {
  std::shared_ptr<ConnectionState> state = state_;
  if (!state->ready())
    co_return std::unexpected(ExchangeError::canceled("connection was not ready"));
  auto ex = std::make_shared<Exchange>();
  ex->head = std::move(head);
  state->pending = ex;
  state->wake.set();

  net::WakeOutcome woke = co_await ex->answered.wait();
  if (ex->result) co_return std::move(*ex->result);
  // Woken without an answer: the requester was cancelled.
  (void)woke;
  ex->abandoned = true;
  if (state->pending == ex) state->pending.reset();
  state->wake.set();
  co_return std::unexpected(ExchangeError::canceled("connection closed"));
}

void ConnectionDriver::on_settled(std::function<void(bool ready)> callback) {
  if (state_->ready() || state_->reading == ConnectionState::Reading::Closed) {
    bool is_ready = state_->ready();
    asio::post(state_->executor, [cb = std::move(callback), is_ready] { cb(is_ready); });
    return;
  }
  state_->settle_callbacks.push_back(std::move(callback));
}

}  // namespace sq::http1
