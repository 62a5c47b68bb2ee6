/*
 * Formats the size into a stack buffer, writes it with write(2), resuming after partial writes and
 * EINTR, and aborts even if writing fails.
 */
#include "base/allocation_failure.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

namespace sq {

void report_allocation_failure(std::size_t size) noexcept {
  // No allocation here: the message is built on the stack.
  constexpr std::string_view kHead = "memory allocation of ";
  constexpr std::string_view kTail = " bytes failed\n";
  // Twenty characters hold the largest 64-bit size, 18446744073709551615, so to_chars cannot run
  // out of room.
  char message[kHead.size() + 20 + kTail.size()];
  char* p = std::copy(kHead.begin(), kHead.end(), message);
  p = std::to_chars(p, message + kHead.size() + 20, size).ptr;
  p = std::copy(kTail.begin(), kTail.end(), p);
  const char* q = message;
  while (q < p) {
    ssize_t n = ::write(STDERR_FILENO, q, static_cast<std::size_t>(p - q));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    q += n;
  }
  std::abort();
}

}  // namespace sq
