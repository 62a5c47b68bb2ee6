/*
 * Wraps an eventfd whose count notify() raises and drain() reads back to zero, so several notifies
 * before one drain merge into a single wake-up.
 */
#include "retrieval/http1/wakeup.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace sq::http1::detail {

std::expected<std::shared_ptr<Wakeup>, IoError> Wakeup::create() {
  // Non-blocking, so that drain() on a zero counter returns false instead of stalling its caller.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  // std::make_shared could not reach the private constructor.
  return std::shared_ptr<Wakeup>(new Wakeup(fd));
}

Wakeup::~Wakeup() { ::close(fd_); }

void Wakeup::notify() {
  std::uint64_t one = 1;
  // Fails only when the counter is saturated, which still means "bumped".
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Wakeup::drain() {
  std::uint64_t value = 0;
  for (;;) {
    ssize_t n = ::read(fd_, &value, sizeof value);
    if (n == sizeof value) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace sq::http1::detail
