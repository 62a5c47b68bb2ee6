#pragma once
// A one-shot channel between the worker and the calling thread: the worker
// sends one value (or drops the sender), the caller polls for it. Each side
// learns when the other has gone.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "retrieval/client/wait.h"

namespace sq::client {

template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    Waker receiver_waker;
    std::function<void()> on_receiver_gone;
  };

 public:
  using Value = T;
  struct Closed {};
  using PollResult = std::variant<T, Closed>;

  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }

    // False when the receiver is already gone (the value is dropped).
    bool send(T value) {
      Waker w;
      {
        std::lock_guard lock(s_->mu);
        if (s_->receiver_gone) return false;
        s_->value.emplace(std::move(value));
        w = std::move(s_->receiver_waker);
      }
      if (w) w();
      return true;
    }
    bool receiver_gone() const {
      std::lock_guard lock(s_->mu);
      return s_->receiver_gone;
    }
    // Called (on the receiver's thread) when the receiver is dropped; called at
    // once if it already has been.
    void on_receiver_gone(std::function<void()> f) {
      {
        std::lock_guard lock(s_->mu);
        if (!s_->receiver_gone) {
          s_->on_receiver_gone = std::move(f);
          return;
        }
      }
      f();
    }

   private:
    void close() {
      if (!s_) return;
      Waker w;
      {
        std::lock_guard lock(s_->mu);
        s_->sender_gone = true;
        s_->on_receiver_gone = nullptr;
        w = std::move(s_->receiver_waker);
      }
      if (w) w();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
      if (!s_) return;
      std::function<void()> f;
      {
        std::lock_guard lock(s_->mu);
        s_->receiver_gone = true;
        s_->receiver_waker = nullptr;
        f = std::move(s_->on_receiver_gone);
      }
      if (f) f();
    }

    // The value, Closed when the sender went without sending, or nullopt
    // (the waker is kept and called on progress).
    std::optional<PollResult> poll(const Waker& waker) {
      std::lock_guard lock(s_->mu);
      if (s_->value) {
        PollResult r{std::in_place_type<T>, std::move(*s_->value)};
        s_->value.reset();
        s_->sender_gone = true;
        return r;
      }
      if (s_->sender_gone) return PollResult{Closed{}};
      s_->receiver_waker = waker;
      return std::nullopt;
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace sq::client
