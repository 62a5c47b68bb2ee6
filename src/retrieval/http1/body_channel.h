#pragma once
// The channel between a connection's driver (loop thread) and the consumer of
// one response body (any thread): one slot for an undelivered chunk, then the
// end or one failure. Driver-side calls are made on the loop thread only.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "retrieval/http1/body_stream.h"

namespace sq::http1::detail {

class BodyChannel {
 public:
  // `wake_driver` makes the driver look again; the consumer calls it, on its
  // own thread, when it takes a chunk the driver waits to replace or lets go.
  explicit BodyChannel(std::function<void()> wake_driver) : wake_driver_(std::move(wake_driver)) {}

  // Consumer side.
  BodyPoll poll(std::function<void()> waker);
  void drop();

  // Driver side. True when a chunk may be offered now (slot free) or the
  // consumer is gone; otherwise notes that the driver waits for the slot, so
  // the consumer wakes it when it takes the chunk.
  bool writable();
  bool consumer_gone();
  void offer(Bytes chunk);
  void end();
  void fail(ExchangeError e);
  // The driver can no longer serve this body (its task is going away): fails it
  // with Body "connection error" unless it already ended.
  void abandon();

 private:
  enum class Terminal : std::uint8_t { None, End, Failed, Delivered };
  void finish(Terminal t, std::optional<ExchangeError> e);

  std::mutex mutex_;
  std::optional<Bytes> slot_;
  Terminal terminal_ = Terminal::None;
  std::optional<ExchangeError> failure_;
  bool consumer_gone_ = false;
  bool driver_waiting_ = false;
  std::function<void()> waker_;
  std::function<void()> wake_driver_;
};

}  // namespace sq::http1::detail
