#pragma once
// The runtime abort: an unrecoverable condition inside the run (a failed write
// of the price line, a lost client worker). The report is written on standard
// error at the point of the abort, by the aborting thread; then RuntimeAbort
// unwinds to the process frame, which releases everything the run holds, runs
// the clean-up and exits with status 101.
//
// RuntimeAbort is the only exception of the program and only the process frame
// catches it. It deliberately does not derive from std::exception, so that no
// general handler can swallow it.

#include <source_location>
#include <string>
#include <string_view>

namespace sq {

// The variable that asks the abort report for a backtrace (set and not "0").
inline constexpr std::string_view kBacktraceVariable = "SPOTQUOTE_BACKTRACE";

class RuntimeAbort final {
 public:
  RuntimeAbort(std::string message, std::source_location where)
      : message_(std::move(message)), where_(where) {}
  const std::string& message() const { return message_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Writes the abort report and throws RuntimeAbort.
[[noreturn]] void runtime_abort(std::string message,
                                std::source_location where = std::source_location::current());

// The report alone: "thread 'NAME' aborted at FILE:LINE:COL:\n" + message + "\n",
// then a backtrace when one is requested, else (first report of the process only)
// a note naming kBacktraceVariable. Write errors are ignored.
void write_abort_report(std::string_view message, const std::source_location& where);

// Writes every byte to `fd`, retrying after EINTR and giving up silently on
// any other failure. Only calls write(2), so signal handlers may use it.
void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept;

// `file` relative to the source root of this build (unchanged when it lies elsewhere).
std::string_view source_relative_path(std::string_view file);

// Names the calling thread for the system (first 15 bytes) and for the runtime's
// reports (up to 63 bytes).
void set_current_thread_name(std::string_view name);
// The name given by set_current_thread_name on this thread, or "<unnamed>".
// Safe to call from a signal handler.
const char* current_thread_name() noexcept;

}  // namespace sq
