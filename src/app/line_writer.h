#pragma once
// A line-buffered writer over a file descriptor, as standard output is: every
// complete line is handed to the system as soon as its line feed is written;
// a trailing partial line waits in the buffer until the next line feed, a full
// buffer or flush(). Errors carry the system's error number.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/io_error.h"

namespace sq::app {

class LineWriter {
 public:
  static constexpr std::size_t kCapacity = 1024;

  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // On failure nothing of `bytes` stays buffered.
  std::expected<void, IoError> write(std::string_view bytes);
  std::expected<void, IoError> flush();
  // From now on every write goes straight to the descriptor.
  void set_unbuffered() { unbuffered_ = true; }

  std::size_t buffered() const { return buffer_.size(); }
  int fd() const { return fd_; }

 private:
  std::expected<void, IoError> write_through(std::string_view bytes);

  int fd_;
  bool unbuffered_ = false;
  std::string buffer_;
};

// The process's standard output (descriptor 1). Never destroyed: the process
// frame flushes it during clean-up.
LineWriter& standard_output();

}  // namespace sq::app
