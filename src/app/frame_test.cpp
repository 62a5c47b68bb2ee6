// Process-level tests of the frame: the probe runs the real frame with scripted
// runs; each test controls its descriptors, environment and limits.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/stack_guard.h"

extern char** environ;

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reveals an active sanitizer through __has_feature and GCC through the __SANITIZE_ macros
// tested below, so both ways lead to the same two names.
#define SQ_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define SQ_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define SQ_TEST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define SQ_TEST_TSAN 1
#endif

#if defined(SQ_TEST_ASAN) || defined(SQ_TEST_TSAN)
// True under either sanitizer; the tests use it to skip a run that cannot start or to accept extra
// text on stderr.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Under the thread sanitizer its runtime keeps the allocation functions, and
// its shadow mappings can sit right below the main stack, so an overflow may
// fault outside the guard page.
#if defined(SQ_TEST_TSAN)
constexpr bool kOwnAllocator = false;
constexpr bool kPlainStackLayout = false;
#else
constexpr bool kOwnAllocator = true;
constexpr bool kPlainStackLayout = true;
#endif

// Applies to each wait in poll, not to the whole run, so a child that keeps printing may live
// longer than 30 seconds.
constexpr int kChildTimeoutMs = 30000;

enum class Fd {
  Capture,     // a pipe read by the test
  Closed,      // not open in the child
  BrokenPipe,  // a pipe whose read end is already closed
};

// Describes one child run. The defaults give a closed stdin, captured stdout and stderr, and the
// inherited limits and signal dispositions. A test may change a field and pass the same object to
// run_probe again.
struct Spawn {
  std::vector<std::string> args;
  // stdin is closed unless stdin_bytes is set.
  Fd out = Fd::Capture;
  Fd err = Fd::Capture;
  std::optional<std::string> stdin_bytes;  // stdin as a pipe holding these bytes
  std::map<std::string, std::string> env;  // set (or, when empty, removed) in the child
  // Becomes both the soft and the hard limit, so the child cannot raise it again without
  // privilege.
  std::optional<rlim_t> nofile_limit;
  bool ignore_sigsegv = false;
};

// A child that exits leaves signal at 0, and one that is killed leaves exit_code at -1, so
// checking either field also tells the two endings apart. An exit code of 127 means that execve
// itself failed.
struct Outcome {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string out, err;
  std::string unread_stdin;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "exit=" << o.exit_code << " signal=" << o.signal << " out=\"" << o.out << "\" err=\""
            << o.err << "\"";
}

// Builds the child's environment in layers where the later one wins: the test's own variables,
// then the fixed sanitizer options, then s.env. An entry is split at its first equals sign, so
// "A=b=c" gives the name "A" and the value "b=c".
std::vector<std::string> child_environment(const Spawn& s) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removed so that a value in the developer's shell cannot change the expected reports; a test
  // that wants it sets it through s.env, which is applied later.
  env.erase("SPOTQUOTE_BACKTRACE");
  // Sanitizer runtimes must leave fault signals and huge allocations to the frame.
  env["ASAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:allocator_may_return_null=1:detect_leaks=0";
  env["TSAN_OPTIONS"] = "handle_segv=0:handle_sigbus=0:allocator_may_return_null=1";
  for (const auto& [k, v] : s.env) {
    if (v.empty()) {
      env.erase(k);
    } else {
      env[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Runs the probe once and collects how it ended. Pipes are made first, the child is forked and its
// descriptors put in place, then the parent reads both outputs to their end before it waits for
// the child and looks at what is left of stdin.
Outcome run_probe(const Spawn& s) {
  std::vector<std::string> args{APP_FRAME_PROBE};
  args.insert(args.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings' own storage, so args must not grow or change from here on.
  // Both arrays are finished before the fork because allocating memory in the child would not be
  // async-signal-safe.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = child_environment(s);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if (s.stdin_bytes) {
    // Close-on-exec removes the original pipe ends from the child. The copies dup2 makes on 0, 1
    // and 2 do not inherit the flag and stay open for the probe.
    EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
    // Written before there is a reader, so the bytes must fit in the pipe's own capacity or this
    // call would block forever.
    EXPECT_EQ(::write(in_pipe[1], s.stdin_bytes->data(), s.stdin_bytes->size()),
              static_cast<ssize_t>(s.stdin_bytes->size()));
  }
  if (s.out != Fd::Closed) {
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  }
  if (s.err != Fd::Closed) {
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  }
  // The read end goes away before the fork, so no process holds it and the child's first write to
  // this pipe already fails.
  if (s.out == Fd::BrokenPipe) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (s.err == Fd::BrokenPipe) {
    ::close(err_pipe[0]);
    err_pipe[0] = -1;
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    auto place = [](int from, int to) {
      // A negative source stands for a descriptor the child must not have. Closing the target
      // explicitly matters because the child would otherwise inherit the test's own one.
      if (from < 0) {
        ::close(to);
      } else {
        ::dup2(from, to);
      }
    };
    place(s.stdin_bytes ? in_pipe[0] : -1, 0);
    place(out_pipe[1], 1);
    place(err_pipe[1], 2);
    // Comes after the descriptors are placed: with a limit of 2, dup2 onto descriptor 2 would
    // fail, while one that is already open stays usable.
    if (s.nofile_limit) {
      rlimit lim{*s.nofile_limit, *s.nofile_limit};
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    // An ignored signal stays ignored across execve, whereas a handler would be reset to the
    // default, so this is what the probe finds at start-up.
    if (s.ignore_sigsegv) ::signal(SIGSEGV, SIG_IGN);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  // As long as the parent holds a write end, its reads never reach end of file, and the loop below
  // would run into the timeout even after the child has gone.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);

  Outcome o;
  std::vector<pollfd> open;
  if (out_pipe[0] >= 0) open.push_back({out_pipe[0], POLLIN, 0});
  if (err_pipe[0] >= 0) open.push_back({err_pipe[0], POLLIN, 0});
  // Both pipes are watched together. Reading one to its end first could hang if the child fills
  // the other one and blocks on it.
  while (!open.empty()) {
    // Zero is the timeout and a negative value an error. Either gives up on the run, and the kill
    // makes sure that waitpid below can return.
    if (::poll(open.data(), open.size(), kChildTimeoutMs) <= 0) {
      ADD_FAILURE() << "the probe did not finish in time";
      ::kill(pid, SIGKILL);
      break;
    }
    for (std::size_t i = 0; i < open.size();) {
      // A closed write end also sets revents, as POLLHUP, so end of file reaches the read below,
      // which then returns 0.
      if (open[i].revents == 0) {
        ++i;
        continue;
      }
      char buf[4096];
      ssize_t n = ::read(open[i].fd, buf, sizeof buf);
      if (n > 0) {
        (open[i].fd == out_pipe[0] ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
        ++i;
      } else {
        // The index stays as it is, because erasing moves the next entry into this place.
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  // The parent kept the read end, so whatever the child did not consume is still in the pipe. Its
  // last write end has to be closed first, or the loop would block after the final byte instead of
  // seeing end of file.
  if (s.stdin_bytes) {
    ::close(in_pipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(in_pipe[0], buf, sizeof buf)) > 0) {
      o.unread_stdin.append(buf, static_cast<std::size_t>(n));
    }
    ::close(in_pipe[0]);
  }
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    if (fd >= 0) ::close(fd);
  }
  return o;
}

const std::string kNote = "note: set SPOTQUOTE_BACKTRACE=1 to print a backtrace\n";

TEST(FrameTest, SuccessPrintsTheLineAndExitsZero) {
  Spawn s;
  s.args = {"amount", "68123.455"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 0) << o;
  EXPECT_EQ(o.out, "68123\n");
  EXPECT_EQ(o.err, "");
}

TEST(FrameTest, ArgumentsBeyondTheScriptAreIgnoredAndStdinIsNotRead) {
  Spawn s;
  s.args = {"amount", "-2.5", "--help", "-", "extra argument"};
  s.stdin_bytes = "1.5\n";
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 0) << o;
  // The tie rounds away from zero; rounding half to even would give -2.
  EXPECT_EQ(o.out, "-3\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.unread_stdin, "1.5\n");
}

TEST(FrameTest, ConversionFailureIsOneReportLineAndStatusOne) {
  // The four inputs cover an empty text, a character that is not part of a number, a value above
  // the signed 64-bit maximum of about 9.22e18, and a NaN whose sign must survive into the report.
  for (const auto& [text, report] : std::vector<std::pair<std::string, std::string>>{
           {"", "Error: ParseFloatError { kind: Empty }\n"},
           {"1,000", "Error: ParseFloatError { kind: Invalid }\n"},
           {"1e19", "Error: AmountOutOfRange { value: 1e+19 }\n"},
           {"-nan", "Error: AmountOutOfRange { value: -nan }\n"}}) {
    Spawn s;
    s.args = {"amount", text};
    Outcome o = run_probe(s);
    EXPECT_EQ(o.exit_code, 1) << o;
    EXPECT_EQ(o.out, "") << text;
    EXPECT_EQ(o.err, report) << text;
  }
}

TEST(FrameTest, NestedRecordIsRenderedOnOneLine) {
  Spawn s;
  s.args = {"record-io", "111"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 1) << o;
  EXPECT_EQ(o.err,
            "Error: Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" }\n");
}

TEST(FrameTest, ClosedStdoutIsFilledWithDevNull) {
  Spawn s;
  s.args = {"amount", "5"};
  s.out = Fd::Closed;
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 0) << o;
  EXPECT_EQ(o.err, "");

  // This run reports through stderr, as its stdout is closed. Stdin is closed too, because no
  // stdin_bytes are given, so both 0 and 1 must show the null device.
  Spawn fds;
  fds.args = {"fds"};
  fds.out = Fd::Closed;
  Outcome f = run_probe(fds);
  EXPECT_EQ(f.exit_code, 0) << f;
  // Only the start is compared, since a pipe's name goes on with a number that differs from run to
  // run.
  EXPECT_THAT(f.err, StartsWith("0=/dev/null\n1=/dev/null\n2=pipe:"));
}

TEST(FrameTest, ClosedStderrOnAFailingRunStillGivesStatusOne) {
  Spawn s;
  s.args = {"amount", "x"};
  s.err = Fd::Closed;
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 1) << o;
  EXPECT_EQ(o.out, "");
}

TEST(FrameTest, BrokenStderrOnAFailingRunStillGivesStatusOne) {
  Spawn s;
  s.args = {"amount", "x"};
  s.err = Fd::BrokenPipe;
  Outcome o = run_probe(s);
  EXPECT_EQ(o.signal, 0) << o;
  EXPECT_EQ(o.exit_code, 1) << o;
}

// When poll cannot take three descriptors (above the descriptor limit), each one
// is examined on its own.
TEST(FrameTest, DescriptorsAreExaminedOneByOneWhenPollRefuses) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer runtime cannot start with two descriptors";
  Spawn s;
  s.args = {"fds"};
  s.nofile_limit = 2;
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 0) << o;
  // Filling the missing stdin still works under the limit, because the new descriptor gets number
  // 0, which is below 2.
  EXPECT_THAT(o.err, StartsWith("0=/dev/null\n1=pipe:"));
}

TEST(FrameTest, PipeWithoutReaderAbortsWithStatus101) {
  Spawn s;
  s.args = {"amount", "68123.455"};
  s.out = Fd::BrokenPipe;
  Outcome o = run_probe(s);
  // A signal here would mean that SIGPIPE ended the process before the write could return its
  // error.
  EXPECT_EQ(o.signal, 0) << "killed by signal " << o.signal;
  EXPECT_EQ(o.exit_code, 101) << o;
  EXPECT_THAT(o.err,
              MatchesRegex("thread 'main' aborted at src/app/price_line\\.cpp:[0-9]+:[0-9]+:\n"
                           "failed printing to stdout: Broken pipe \\(os error 32\\)\n"
                           "note: set SPOTQUOTE_BACKTRACE=1 to print a backtrace\n"))
      << o;
}

TEST(FrameTest, StdoutClosedDuringTheRunAbortsWithItsError) {
  Spawn s;
  s.args = {"print-after-closing-stdout"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 101) << o;
  // Filling closed descriptors happens at start-up only, so one that is closed later shows up as
  // error 9, EBADF, on the write.
  EXPECT_THAT(o.err, HasSubstr(":\nfailed printing to stdout: Bad file descriptor (os error 9)\n"));
}

TEST(FrameTest, AbortReportHasThreeParts) {
  Spawn s;
  s.args = {"abort", "the message"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 101) << o;
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(
      o.err,
      MatchesRegex("thread 'main' aborted at src/app/testing/frame_probe\\.cpp:[0-9]+:[0-9]+:\n"
                   "the message\n"
                   "note: set SPOTQUOTE_BACKTRACE=1 to print a backtrace\n"));
}

TEST(FrameTest, NoteOnlyForTheFirstAbort) {
  Spawn s;
  s.args = {"abort-twice"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 101) << o;
  auto first = o.err.find(":\nfirst\n" + kNote);
  auto second = o.err.find(":\nsecond\n");
  ASSERT_NE(first, std::string::npos) << o;
  ASSERT_NE(second, std::string::npos) << o;
  EXPECT_LT(first, second);
  // Nothing may follow the second message, which proves that the note was not repeated.
  EXPECT_TRUE(o.err.ends_with(":\nsecond\n")) << o;
}

TEST(FrameTest, BacktraceReplacesTheNoteWhenRequested) {
  Spawn s;
  s.args = {"abort", "with trace"};
  s.env["SPOTQUOTE_BACKTRACE"] = "1";
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 101) << o;
  EXPECT_THAT(o.err, HasSubstr(":\nwith trace\nstack backtrace:\n"));
  EXPECT_THAT(o.err, testing::Not(HasSubstr("note:")));

  // "0" must act like an unset variable. An empty string would not test this, as child_environment
  // removes the variable for it.
  s.env["SPOTQUOTE_BACKTRACE"] = "0";
  Outcome off = run_probe(s);
  EXPECT_EQ(off.exit_code, 101) << off;
  EXPECT_TRUE(off.err.ends_with(":\nwith trace\n" + kNote)) << off;
}

TEST(FrameTest, AbortReleasesWhatTheRunHoldsThenCleansUp) {
  Spawn s;
  s.args = {"abort-releases"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 101) << o;
  // Report first, then the release, and the clean-up flushed the partial line.
  EXPECT_TRUE(o.err.ends_with(":\nstop\n" + kNote + "released\n")) << o;
  EXPECT_EQ(o.out, "partial");
}

TEST(FrameTest, StartUpState) {
  Spawn s;
  // The handlers have to run on an alternate stack: after an overflow the normal one has no room
  // left for a handler's frame.
  s.args = {"state"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.exit_code, 0) << o;
  EXPECT_EQ(o.out,
            "thread=main report-name=main sigpipe=ignored segv=handler-on-altstack "
            "bus=handler-on-altstack altstack=on\n");
}

// The main thread's guard range, read from the maps when a fault asks for it,
// is the page below the stack bounds the thread library gives, whatever the
// stack limit.
TEST(FrameTest, MainThreadGuardIsThePageBelowTheThreadLibrarysStack) {
  struct rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_STACK, &original), 0);
  // The last limit, 1048676 bytes, is deliberately not a whole number of pages.
  std::vector<rlim_t> limits = {original.rlim_cur, 1u << 20, (1u << 20) + 100};
  // The soft limit may not exceed the hard one, so the unlimited case is tried only where the hard
  // limit allows it.
  if (original.rlim_max == RLIM_INFINITY) limits.push_back(RLIM_INFINITY);
  const long page = ::sysconf(_SC_PAGESIZE);
  for (rlim_t cur : limits) {
    SCOPED_TRACE(cur);
    // Only the soft limit changes. Lowering the hard limit could not be undone without privilege,
    // and the later cases and the final restore would fail.
    struct rlimit set = original;
    set.rlim_cur = cur;
    ASSERT_EQ(::setrlimit(RLIMIT_STACK, &set), 0);
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
    void* low = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(::pthread_attr_getstack(&attr, &low, &size), 0);
    ::pthread_attr_destroy(&attr);
    // Rounds the lowest stack address up to a page boundary: with 4096-byte pages 4196 becomes
    // 8192, while 8192 stays as it is.
    auto expected_end = (reinterpret_cast<std::uintptr_t>(low) + page - 1) / page * page;
    sq::app::MainStackGuard guard = sq::app::main_thread_stack_guard();
    EXPECT_EQ(guard.end, expected_end);
    EXPECT_EQ(guard.first, expected_end - page);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_STACK, &original), 0);
}

TEST(FrameTest, StackOverflowIsReportedAndEndsBySigabrt) {
  if (!kPlainStackLayout) {
    GTEST_SKIP() << "the thread sanitizer's mappings may end the main stack before its guard page";
  }
  Spawn s;
  s.args = {"overflow"};
  Outcome o = run_probe(s);
  // The frame ends the process by abort after its report; SIGSEGV here would mean that the
  // overflow was not recognised.
  EXPECT_EQ(o.signal, SIGABRT) << o;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n");
}

TEST(FrameTest, StackOverflowOnAnotherThreadIsReportedUnderItsName) {
  for (const char* how : {"small-frames", "large-frames"}) {
    Spawn s;
    s.args = {"thread", how};
    Outcome o = run_probe(s);
    EXPECT_EQ(o.signal, SIGABRT) << how << ": " << o;
    EXPECT_EQ(o.out, "") << how;
    EXPECT_EQ(o.err,
              "\nthread 'probe-thread' has overflowed its stack\n"
              "fatal runtime error: stack overflow\n")
        << how;
  }
}

TEST(FrameTest, OtherFaultsOnAnotherThreadEndByTheirOwnSignal) {
  Spawn s;
  s.args = {"thread", "segv"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.signal, SIGSEGV) << o;
  // The overflow report must not appear for a fault that has nothing to do with the stack's guard
  // range.
  EXPECT_EQ(o.err, "");
}

TEST(FrameTest, OtherFaultsEndByTheirOwnSignal) {
  Spawn s;
  s.args = {"segv"};
  Outcome o = run_probe(s);
  EXPECT_EQ(o.signal, SIGSEGV) << o;
  EXPECT_EQ(o.err, "");
}

TEST(FrameTest, NoHandlerWhereTheDispositionIsNotTheDefault) {
  Spawn s;
  s.args = {"state"};
  s.ignore_sigsegv = true;
  Outcome state = run_probe(s);
  // Each signal is decided separately: the ignored SIGSEGV is left alone while SIGBUS still gets
  // its handler.
  EXPECT_THAT(state.out, HasSubstr(" segv=ignored bus=handler-on-altstack "));

  // The same Spawn is used again, so SIGSEGV is still ignored and no overflow report can be
  // expected.
  s.args = {"overflow"};
  Outcome o = run_probe(s);
  // An ignored fault cannot be ignored: the kernel ends the process with it.
  EXPECT_EQ(o.signal, SIGSEGV) << o;
  EXPECT_EQ(o.err, "");
}

TEST(FrameTest, FailedAllocationReportsTheSizeAndEndsBySigabrt) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer runtime owns the allocation functions";
  Spawn s;
  s.args = {"alloc", "281474976710656"};  // 2^48: beyond any address space here
  Outcome o = run_probe(s);
  EXPECT_EQ(o.signal, SIGABRT) << o;
  EXPECT_EQ(o.out, "");
  if (kSanitized) {
    // The sanitizer runtime warns about the size before returning null.
    EXPECT_THAT(o.err, testing::EndsWith("\nmemory allocation of 281474976710656 bytes failed\n"));
  } else {
    EXPECT_EQ(o.err, "memory allocation of 281474976710656 bytes failed\n");
  }
}

TEST(FrameTest, NothrowAllocationStillReturnsNull) {
  if (!kOwnAllocator) GTEST_SKIP() << "the sanitizer runtime owns the allocation functions";
  Spawn s;
  s.args = {"alloc-nothrow", "281474976710656"};
  Outcome o = run_probe(s);
  // The null result goes back to the caller, so the same size that ends the throwing form by
  // SIGABRT leads to a normal exit here.
  EXPECT_EQ(o.exit_code, 0) << o;
  EXPECT_EQ(o.out, "null\n");

  // The counterpart for the throwing form: an ordinary size succeeds and prints no failure.
  s.args = {"alloc", "4096"};
  Outcome small = run_probe(s);
  EXPECT_EQ(small.exit_code, 0) << small;
  EXPECT_EQ(small.out, "allocated\n");
}

}  // namespace
