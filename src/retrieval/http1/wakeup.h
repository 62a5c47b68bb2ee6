#pragma once
// Wakeup: a counter the event loop can wait on (an eventfd) and any thread can
// bump with one system call. The consumer of a body wakes the connection's task
// through it without touching the event loop, so waking stays safe even while
// the loop is being torn down on another thread.

#include <expected>
#include <memory>

#include "base/io_error.h"

namespace sq::http1::detail {

class Wakeup {
 public:
  static std::expected<std::shared_ptr<Wakeup>, IoError> create();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  void notify();
  // Resets the counter; true if it had been bumped since the last drain.
  bool drain();
  int fd() const { return fd_; }

 private:
  explicit Wakeup(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace sq::http1::detail
