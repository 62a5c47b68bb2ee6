/*
 * Builds each abort report as one string and writes it directly to standard error, so no stdio
 * buffer is involved. runtime_abort reports first and throws second, which puts the text out
 * before unwinding starts. The thread name comes from a thread-local buffer filled by
 * set_current_thread_name, and the backtrace switch from the environment.
 */
#include "base/abort.h"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/environment.h"

namespace sq {
namespace {

constexpr std::size_t kNameCapacity = 64;
constexpr std::size_t kSystemNameLength = 15;  // the kernel keeps 16 bytes with the NUL
constexpr int kMaxBacktraceFrames = 128;

// Constant-initialised, so a thread can read its name without running an initialiser; a NUL first
// byte means no name was set.
constinit thread_local char t_thread_name[kNameCapacity] = {};

// The note is shown once per process, on the first report without a backtrace.
std::atomic<bool> g_first_note{true};

bool backtrace_requested() {
  std::optional<std::string> v = environment_value(kBacktraceVariable.data());
  // Set but empty counts as a request, since "" differs from "0".
  return v && *v != "0";
}

// The source root is what precedes this file's own path in its compiled name.
std::string_view source_root() {
  constexpr std::string_view kSelf = "src/base/abort.cpp";
  std::string_view self = std::source_location::current().file_name();
  if (self.size() >= kSelf.size() && self.ends_with(kSelf)) {
    // Compiled as "/w/src/base/abort.cpp", this gives "/w/"; compiled as "src/base/abort.cpp", it
    // gives an empty root and paths stay unchanged.
    return self.substr(0, self.size() - kSelf.size());
  }
  return {};
}

}  // namespace

std::string_view source_relative_path(std::string_view file) {
  std::string_view root = source_root();
  if (!root.empty() && file.starts_with(root)) file.remove_prefix(root.size());
  return file;
}

void write_abort_report(std::string_view message, const std::source_location& where) {
  std::string report;
  report += "thread '";
  report += current_thread_name();
  report += "' aborted at ";
  report += source_relative_path(where.file_name());
  report += ':';
  report += std::to_string(where.line());
  report += ':';
  report += std::to_string(where.column());
  report += ":\n";
  report += message;
  report += '\n';
  if (backtrace_requested()) {
    report += "stack backtrace:\n";
    // The message goes out before the stack is walked, so it is not lost if the walk fails.
    write_all_ignoring_errors(STDERR_FILENO, report);
    void* frames[kMaxBacktraceFrames];
    int n = ::backtrace(frames, kMaxBacktraceFrames);
    ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    return;
  }
  // The exchange returns true to a single caller, even when threads abort together. A report with
  // a backtrace returned earlier and leaves the note unused.
  if (g_first_note.exchange(false)) {
    report += "note: set ";
    report += kBacktraceVariable;
    report += "=1 to print a backtrace\n";
  }
  write_all_ignoring_errors(STDERR_FILENO, report);
}

void runtime_abort(std::string message, std::source_location where) {
  write_abort_report(message, where);
  throw RuntimeAbort(std::move(message), where);
}

void set_current_thread_name(std::string_view name) {
  std::size_t n = std::min(name.size(), kNameCapacity - 1);
  std::memcpy(t_thread_name, name.data(), n);
  t_thread_name[n] = '\0';
  char system_name[kSystemNameLength + 1] = {};
  // Cut to 15 bytes because pthread_setname_np rejects longer names; the zeroed array supplies the
  // NUL.
  std::memcpy(system_name, name.data(), std::min(name.size(), kSystemNameLength));
  // A name the system refuses still serves the reports.
  (void)::pthread_setname_np(::pthread_self(), system_name);
}

const char* current_thread_name() noexcept {
  return t_thread_name[0] != '\0' ? t_thread_name : "<unnamed>";
}

void write_all_ignoring_errors(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return also stops the loop, which would otherwise spin without progress.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace sq
