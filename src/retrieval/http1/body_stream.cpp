/*
 * Passes body chunks from the driver to the consumer through one slot guarded by a mutex, with a
 * callback in each direction to wake the other side. The driver checks writable(), offers a chunk,
 * and finishes with an end or a failure; the consumer polls and leaves a waker when nothing is
 * there. BodyStream adds what remains and whether the end was seen. Callbacks run after the lock
 * is released, so one that enters the channel again does not deadlock.
 */
#include "retrieval/http1/body_stream.h"

#include <mutex>

#include "retrieval/http1/body_channel.h"

namespace sq::http1 {
namespace detail {

BodyPoll BodyChannel::poll(std::function<void()> waker) {
  std::unique_lock lock(mutex_);
  // The slot goes before the terminal state, so a chunk offered just before the end or a failure
  // is still delivered first.
  if (slot_) {
    Bytes chunk = std::move(*slot_);
    slot_.reset();
    bool wake = driver_waiting_;
    driver_waiting_ = false;
    std::function<void()> stale;  // released outside the lock
    stale.swap(waker_);
    lock.unlock();
    if (wake) wake_driver_();
    return BodyChunk{std::move(chunk)};
  }
  switch (terminal_) {
    case Terminal::End:
    case Terminal::Delivered:
      return BodyEnd{};
    case Terminal::Failed:
      // The error is moved out below, so the state changes to make later polls answer End.
      terminal_ = Terminal::Delivered;
      return BodyFailed{std::move(*failure_)};
    case Terminal::None:
      break;
  }
  waker_ = std::move(waker);
  return BodyPending{};
}

void BodyChannel::drop() {
  std::unique_lock lock(mutex_);
  consumer_gone_ = true;
  slot_.reset();
  std::function<void()> stale;
  stale.swap(waker_);
  // A driver that has already finished the body needs no wake-up.
  bool wake = terminal_ == Terminal::None;
  lock.unlock();
  if (wake) wake_driver_();
}

bool BodyChannel::writable() {
  std::lock_guard lock(mutex_);
  if (!slot_ || consumer_gone_) return true;
  driver_waiting_ = true;
  return false;
}

bool BodyChannel::consumer_gone() {
  std::lock_guard lock(mutex_);
  return consumer_gone_;
}

void BodyChannel::offer(Bytes chunk) {
  std::unique_lock lock(mutex_);
  // A late chunk is discarded, since writable() also answers true once the consumer is gone.
  if (consumer_gone_) return;
  slot_ = std::move(chunk);
  std::function<void()> w;
  w.swap(waker_);
  lock.unlock();
  if (w) w();
}

void BodyChannel::finish(Terminal t, std::optional<ExchangeError> e) {
  std::unique_lock lock(mutex_);
  // The first outcome wins; a later end, failure or abandon changes nothing.
  if (terminal_ != Terminal::None) return;
  terminal_ = t;
  failure_ = std::move(e);
  std::function<void()> w;
  w.swap(waker_);
  lock.unlock();
  if (w) w();
}

void BodyChannel::end() { finish(Terminal::End, std::nullopt); }

void BodyChannel::fail(ExchangeError e) { finish(Terminal::Failed, std::move(e)); }

void BodyChannel::abandon() { finish(Terminal::Failed, ExchangeError::body_connection_error()); }

}  // namespace detail

BodyStream::BodyStream(std::shared_ptr<detail::BodyChannel> channel,
                       std::optional<std::uint64_t> announced_length)
    : channel_(std::move(channel)), remaining_(announced_length), known_empty_(false) {}

BodyStream::BodyStream(BodyStream&& o) noexcept
    : channel_(std::move(o.channel_)),
      remaining_(o.remaining_),
      finished_(o.finished_),
      known_empty_(o.known_empty_) {
  o.remaining_.reset();
  o.finished_ = false;
  // The moved-from stream behaves as an empty body: poll answers End and the hint is 0.
  o.known_empty_ = true;
}

BodyStream& BodyStream::operator=(BodyStream&& o) noexcept {
  if (this != &o) {
    reset();
    channel_ = std::move(o.channel_);
    remaining_ = o.remaining_;
    finished_ = o.finished_;
    known_empty_ = o.known_empty_;
    o.remaining_.reset();
    o.finished_ = false;
    o.known_empty_ = true;
  }
  return *this;
}

BodyStream::~BodyStream() { reset(); }

void BodyStream::reset() {
  if (channel_) {
    if (!finished_) channel_->drop();
    channel_.reset();
  }
  remaining_.reset();
  finished_ = true;
}

BodyPoll BodyStream::poll(std::function<void()> waker) {
  if (!channel_) return BodyEnd{};
  BodyPoll r = channel_->poll(std::move(waker));
  if (auto* c = std::get_if<BodyChunk>(&r)) {
    // Capped at what remains, so the unsigned count cannot wrap below zero.
    if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, c->bytes.size());
  } else if (!std::holds_alternative<BodyPending>(r)) {
    finished_ = true;
  }
  return r;
}

std::optional<std::uint64_t> BodyStream::remaining_hint() const {
  if (known_empty_) return 0;
  return remaining_;
}

}  // namespace sq::http1
