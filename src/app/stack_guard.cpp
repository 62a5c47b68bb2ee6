#include "app/stack_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/abort.h"
#include "base/hex.h"
#include "base/thread_stack_guard.h"

namespace sq::app {
namespace {

SignalStackMapping g_signal_stack;  // the main thread's, while installed
// The page size, read once at installation: sysconf is not among the calls a
// signal handler may make.
constinit std::uintptr_t g_page_size = 0;

void write_raw(const char* text) { write_all_ignoring_errors(STDERR_FILENO, text); }

// The end of the mapping marked [stack] and the end of the one below it, in
// one pass over /proc/self/maps with a fixed buffer. Async-signal-safe.
struct StackMapping {
  std::uintptr_t below_end = 0;  // 0 when there is none
  std::uintptr_t end = 0;        // 0 when not found
};

StackMapping find_stack_mapping() {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  // Each line: its start address, its end address, then the rest, whose last
  // characters tell whether it is the stack.
  enum class Field { Start, End, Rest } field = Field::Start;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uintptr_t previous_end = 0;
  constexpr char kTag[] = "[stack]";
  constexpr std::size_t kTagSize = sizeof kTag - 1;
  char tail[kTagSize] = {};  // the line's last characters so far, oldest first
  std::size_t tail_size = 0;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (tail_size == kTagSize && std::memcmp(tail, kTag, kTagSize) == 0) {
          ::close(fd);
          return {previous_end, end};
        }
        previous_end = end;
        field = Field::Start;
        start = end = 0;
        tail_size = 0;
      } else if (field == Field::Rest) {
        if (tail_size == kTagSize) {
          std::memmove(tail, tail + 1, kTagSize - 1);
          tail[kTagSize - 1] = c;
        } else {
          tail[tail_size++] = c;
        }
      } else {
        int digit = hex_value(static_cast<unsigned char>(c));
        std::uintptr_t& value = field == Field::Start ? start : end;
        if (digit >= 0) {
          value = value * 16 + static_cast<std::uintptr_t>(digit);
        } else {
          field = field == Field::Start ? Field::End : Field::Rest;
        }
      }
    }
  }
  ::close(fd);
  return {};
}

MainStackGuard main_thread_stack_guard(std::uintptr_t page) {
  if (page == 0) return {};
  StackMapping stack = find_stack_mapping();
  struct rlimit limit{};
  if (stack.end == 0 || ::getrlimit(RLIMIT_STACK, &limit) != 0) return {};
  // As the thread library bounds the main thread's stack: the limit in whole
  // pages below the end of its mapping, and no lower than the mapping below.
  std::uintptr_t low = stack.below_end;
  if (limit.rlim_cur != RLIM_INFINITY) {
    std::uintptr_t size = limit.rlim_cur / page * page;
    if (size < stack.end) low = std::max(low, stack.end - size);
  }
  low = (low + page - 1) / page * page;
  if (low < page) return {};
  return {low - page, low};
}

bool in_main_thread_guard(std::uintptr_t address) {
  if (::getpid() != ::gettid()) return false;
  MainStackGuard guard = main_thread_stack_guard(g_page_size);
  return address >= guard.first && address < guard.end;
}

// Only async-signal-safe calls in here. Runs on whichever thread faulted, on
// that thread's alternate signal stack.
void on_fault(int signum, siginfo_t* info, void*) {
  auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (in_current_thread_stack_guard(address) || in_main_thread_guard(address)) {
    write_raw("\nthread '");
    write_raw(current_thread_name());
    write_raw("' has overflowed its stack\n");
    write_raw("fatal runtime error: stack overflow\n");
    std::abort();
  }
  // Not an overflow: with the default disposition back, the faulting
  // instruction repeats and the signal ends the process as it would have.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signum, &dfl, nullptr);
}

bool install_if_default(int signum) {
  struct sigaction current{};
  if (::sigaction(signum, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) return false;
  struct sigaction handler{};
  handler.sa_sigaction = on_fault;
  handler.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&handler.sa_mask);
  return ::sigaction(signum, &handler, nullptr) == 0;
}

}  // namespace

MainStackGuard main_thread_stack_guard() {
  long page_size = ::sysconf(_SC_PAGESIZE);
  return main_thread_stack_guard(page_size > 0 ? static_cast<std::uintptr_t>(page_size) : 0);
}

void install_stack_overflow_handler() {
  long page_size = ::sysconf(_SC_PAGESIZE);
  g_page_size = page_size > 0 ? static_cast<std::uintptr_t>(page_size) : 0;
  bool installed = install_if_default(SIGSEGV);
  installed = install_if_default(SIGBUS) || installed;
  // Only our handlers need it; a stack someone else set up stays theirs.
  if (installed) g_signal_stack = install_alternate_signal_stack();
}

void release_signal_stack() { remove_alternate_signal_stack(g_signal_stack); }

}  // namespace sq::app
