// The process frame with scripted runs in place of the run sequence, so that
// the tests can watch start-up, reports, aborts and exit statuses of a real
// process without the network. The run is chosen by the first argument; any
// further arguments are left alone, as the program leaves its own.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/amount.h"
#include "app/line_writer.h"
#include "app/price_line.h"
#include "app/process_frame.h"
#include "base/abort.h"
#include "base/io_error.h"
#include "base/thread_stack_guard.h"

namespace {

using sq::app::RunFailure;
using sq::app::RunResult;

std::vector<std::string> g_args;

std::string arg(std::size_t i) { return i < g_args.size() ? g_args[i] : std::string(); }

void say(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

// The tail of the real run sequence: convert the amount, print the line.
RunResult print_amount(const std::string& text) {
  auto price = sq::app::convert_amount(text);
  if (!price) return std::unexpected(RunFailure(std::move(price.error())));
  sq::app::print_price_line(*price);
  return {};
}

// Shows that what the run holds is released after the report and before the
// clean-up (which flushes standard output).
struct Held {
  ~Held() { say(2, "released\n"); }
};

volatile int g_sink = 0;

int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  frame[511] = static_cast<char>(depth);
  int (*volatile self)(int) = recurse;
  return self(depth + 1) + frame[0] + frame[511];
}

// Frames larger than a guard page, as a big buffer on the stack makes them.
int recurse_large(int depth) {
  volatile char frame[64 * 1024];
  frame[0] = static_cast<char>(depth);
  frame[sizeof frame - 1] = static_cast<char>(depth);
  int (*volatile self)(int) = recurse_large;
  return self(depth + 1) + frame[0] + frame[sizeof frame - 1];
}

// A thread as the program starts its own, with a small stack, that runs out of
// it (or faults elsewhere) the way `how` says.
void on_guarded_thread(const std::string& how) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    const std::string& what = *static_cast<const std::string*>(arg);
    sq::ThreadStackGuard stack_guard;
    sq::set_current_thread_name("probe-thread");
    if (what == "small-frames") g_sink = recurse(0);
    if (what == "large-frames") g_sink = recurse_large(0);
    if (what == "segv") {
      volatile int* volatile nowhere = nullptr;
      *nowhere = 1;
    }
    return nullptr;
  };
  if (::pthread_create(&thread, &attr, body, const_cast<std::string*>(&how)) != 0) {
    say(2, "no thread\n");
    return;
  }
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

std::string fd_target(int fd) {
  char path[64], target[256];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(path, target, sizeof target - 1);
  if (n < 0) return "closed";
  return std::string(target, static_cast<std::size_t>(n));
}

std::string disposition(int signum) {
  struct sigaction sa{};
  ::sigaction(signum, nullptr, &sa);
  if ((sa.sa_flags & SA_SIGINFO) != 0) {
    return (sa.sa_flags & SA_ONSTACK) != 0 ? "handler-on-altstack" : "handler";
  }
  if (sa.sa_handler == SIG_IGN) return "ignored";
  if (sa.sa_handler == SIG_DFL) return "default";
  return "other";
}

RunResult scripted_run() {
  const std::string what = arg(1);
  if (what == "amount") return print_amount(arg(2));
  if (what == "record-io")
    return std::unexpected(RunFailure(sq::IoError::os(std::atoi(arg(2).c_str()))));
  if (what == "abort") sq::runtime_abort(arg(2));
  if (what == "abort-twice") {
    try {
      sq::runtime_abort("first");
    } catch (const sq::RuntimeAbort&) {
    }
    sq::runtime_abort("second");
  }
  if (what == "abort-releases") {
    Held held;
    (void)sq::app::standard_output().write("partial");
    sq::runtime_abort("stop");
  }
  if (what == "print-after-closing-stdout") {
    ::close(1);
    return print_amount("5");
  }
  if (what == "alloc") {
    volatile std::size_t size = std::strtoull(arg(2).c_str(), nullptr, 10);
    void* p = ::operator new(size);
    g_sink = static_cast<int>(reinterpret_cast<std::uintptr_t>(p) & 1);
    ::operator delete(p);
    say(1, "allocated\n");
    return {};
  }
  if (what == "alloc-nothrow") {
    volatile std::size_t size = std::strtoull(arg(2).c_str(), nullptr, 10);
    // Called directly: a new-expression may be elided together with its delete.
    void* p = ::operator new[](size, std::nothrow);
    say(1, p == nullptr ? "null\n" : "allocated\n");
    ::operator delete[](p);
    return {};
  }
  if (what == "thread") {
    on_guarded_thread(arg(2));
    return {};
  }
  if (what == "overflow") {
    g_sink = recurse(0);
    return {};
  }
  if (what == "segv") {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    return {};
  }
  if (what == "fds") {
    say(2, "0=" + fd_target(0) + "\n1=" + fd_target(1) + "\n2=" + fd_target(2) + "\n");
    return {};
  }
  if (what == "state") {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    stack_t ss{};
    ::sigaltstack(nullptr, &ss);
    std::string s = "thread=" + std::string(name) + " report-name=" + sq::current_thread_name() +
                    " sigpipe=" + disposition(SIGPIPE) + " segv=" + disposition(SIGSEGV) +
                    " bus=" + disposition(SIGBUS) +
                    " altstack=" + ((ss.ss_flags & SS_DISABLE) != 0 ? "off" : "on") + "\n";
    (void)sq::app::standard_output().write(s);
    return {};
  }
  say(2, "unknown run: " + what + "\n");
  return std::unexpected(RunFailure(sq::message_failure("unknown run")));
}

}  // namespace

int main(int argc, char** argv) {
  g_args.assign(argv, argv + argc);
  return sq::app::run_process(scripted_run);
}
