#include "app/process_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/line_writer.h"
#include "app/stack_guard.h"
#include "base/abort.h"
#include "base/debug_writer.h"

namespace sq::app {
namespace {

// Takes the lowest free number, which is the missing descriptor because the
// ones below it are open by then.
void open_dev_null() {
  if (::open("/dev/null", O_RDWR) == -1) std::abort();
}

void ignore_sigpipe() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    write_all_ignoring_errors(STDERR_FILENO, "fatal runtime error: failed to ignore SIGPIPE\n");
    std::abort();
  }
}

}  // namespace

void fill_standard_descriptors() {
  pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  for (;;) {
    if (::poll(fds, 3, 0) != -1) {
      for (const pollfd& p : fds) {
        if ((p.revents & POLLNVAL) != 0) open_dev_null();
      }
      return;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EINVAL:
      case EAGAIN:
      case ENOMEM:
        // poll cannot tell; ask each descriptor on its own.
        for (int fd = 0; fd <= 2; ++fd) {
          if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) open_dev_null();
        }
        return;
      default:
        std::abort();
    }
  }
}

void start_up() {
  fill_standard_descriptors();
  ignore_sigpipe();
  install_stack_overflow_handler();
  set_current_thread_name("main");
}

void report_failure(const Failure& failure) {
  std::string line = "Error: ";
  DebugWriter w(line);
  failure.debug(w);
  line += '\n';
  write_all_ignoring_errors(STDERR_FILENO, line);
}

void clean_up() {
  static bool done = false;
  if (done) return;
  done = true;
  LineWriter& out = standard_output();
  (void)out.flush();
  out.set_unbuffered();
  std::fflush(stdout);
  release_signal_stack();
}

int run_process(const std::function<RunResult()>& run) {
  start_up();
  int status = kExitSuccess;
  try {
    RunResult result = run();
    if (!result) {
      report_failure(result.error());
      status = kExitFailure;
    }
  } catch (const RuntimeAbort&) {
    // The report is out already; unwinding has released what the run held.
    status = kExitAbort;
  }
  clean_up();
  return status;
}

}  // namespace sq::app
