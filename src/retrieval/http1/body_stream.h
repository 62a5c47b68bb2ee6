#pragma once
// BodyStream: the consumer's end of a response body. The connection's driver runs
// on the worker's event loop and hands chunks over through a channel that holds
// at most one undelivered chunk; it reads further body bytes only while that slot
// is free. The stream yields chunks in order, then End, or one Failed and then
// End forever after (a failure is final).
//
// Threads: a BodyStream is used by one consumer at a time, from any thread (the
// main thread, or a coroutine on the loop itself). poll() is safe against the
// driver running concurrently. The waker given to a poll that answers Pending is
// called once, from the loop thread (or from whichever thread tears the loop
// down), when something new is available; it must be cheap and must not call
// back into this stream.
//
// Dropping the stream before its end lets the driver try to finish the body from
// what can be read at once; if that reaches the end the connection stays
// reusable, else it is closed. If the event loop is gone, a poll answers
// Failed(ExchangeError(Body, "connection error")) instead of hanging.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "retrieval/http1/bytes.h"
#include "retrieval/http1/exchange_error.h"

namespace sq::http1 {

namespace detail {
class BodyChannel;
}

struct BodyChunk {
  Bytes bytes;  // never empty
};
struct BodyEnd {};
struct BodyFailed {
  ExchangeError error;
};
struct BodyPending {};

using BodyPoll = std::variant<BodyChunk, BodyEnd, BodyFailed, BodyPending>;

class BodyStream {
 public:
  // A body known to be empty: poll() answers End at once, no channel involved.
  BodyStream() = default;
  static BodyStream empty() { return BodyStream(); }

  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  BodyPoll poll(std::function<void()> waker);

  // For a body of announced length: what remains of it (announced length less
  // the bytes already taken). 0 for a known-empty body, nullopt otherwise.
  std::optional<std::uint64_t> remaining_hint() const;

  // True when the body is known to have no bytes (no channel exists).
  bool is_empty() const { return known_empty_; }

  // Drops the stream now (what the destructor does).
  void reset();

  // Used by the driver.
  explicit BodyStream(std::shared_ptr<detail::BodyChannel> channel,
                      std::optional<std::uint64_t> announced_length);

 private:
  std::shared_ptr<detail::BodyChannel> channel_;
  std::optional<std::uint64_t> remaining_;  // for a Length body
  bool finished_ = false;                   // End or Failed was delivered
  bool known_empty_ = true;
};

}  // namespace sq::http1
