#pragma once
// Test helper: redirects a descriptor into an anonymous file for the lifetime of
// the object and returns what was written to it.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace sq::app::testing {

class CapturedFd {
 public:
  explicit CapturedFd(int fd) : fd_(fd), saved_(::dup(fd)), file_(::memfd_create("captured", 0)) {
    ::dup2(file_, fd_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;
  ~CapturedFd() {
    restore();
    ::close(file_);
  }

  // Everything written so far; restores the descriptor first.
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_;
  int file_;
};

}  // namespace sq::app::testing
