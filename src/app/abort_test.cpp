/*
 * Checks the text that an abort report puts on file descriptor 2, the exception that follows it,
 * and the path and thread names such a report uses. The report tests run on a fresh named thread,
 * capture descriptor 2 there and compare the text after the join. Two pieces of process-wide state
 * link them: the backtrace variable, cleared around each test, and the note, which appears at most
 * once per process.
 */
#include "base/abort.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "app/testing/capture_fd.h"

namespace sq {
namespace {

using app::testing::CapturedFd;

// A value inherited from the shell or left behind by a test would turn the note into a backtrace,
// so the variable is cleared on both sides.
class AbortReportTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv(kBacktraceVariable.data()); }
  void TearDown() override { ::unsetenv(kBacktraceVariable.data()); }
};

// Runs on a fresh thread so the name is ours and the test order does not matter.
template <class F>
void on_named_thread(const char* name, F f) {
  // The lambda captures by reference, which holds because join comes before the return. An
  // exception that left f would end the process, so callbacks must catch their own.
  std::thread t([&] {
    set_current_thread_name(name);
    f();
  });
  t.join();
}

TEST_F(AbortReportTest, ThrowsAfterWritingTheReport) {
  std::string report;
  std::source_location where;
  on_named_thread("main", [&] {
    CapturedFd err(2);
    try {
      where = std::source_location::current();
      runtime_abort("failed printing to stdout: Broken pipe (os error 32)", where);
    } catch (const RuntimeAbort& a) {
      EXPECT_EQ(a.message(), "failed printing to stdout: Broken pipe (os error 32)");
      EXPECT_EQ(a.where().line(), where.line());
    }
    report = err.text();
  });
  std::string head =
      "thread 'main' aborted at src/app/abort_test.cpp:" + std::to_string(where.line()) + ":" +
      std::to_string(where.column()) + ":\nfailed printing to stdout: Broken pipe (os error 32)\n";
  // An assertion, since substr below throws std::out_of_range when the report is shorter than
  // head.
  ASSERT_TRUE(report.starts_with(head)) << report;
  std::string rest = report.substr(head.size());
  // The note appears once per process; another test may have used it up.
  EXPECT_TRUE(rest.empty() || rest == "note: set SPOTQUOTE_BACKTRACE=1 to print a backtrace\n")
      << rest;
}

// Whether the first report carries the note depends on the tests run before, so only its start is
// checked; the second must end right after its message.
TEST_F(AbortReportTest, NoteOnlyOnTheFirstReport) {
  std::string first, second;
  on_named_thread("worker", [&] {
    {
      CapturedFd err(2);
      write_abort_report("one", std::source_location::current());
      first = err.text();
    }
    {
      CapturedFd err(2);
      write_abort_report("two", std::source_location::current());
      second = err.text();
    }
  });
  EXPECT_TRUE(first.starts_with("thread 'worker' aborted at src/app/abort_test.cpp:")) << first;
  EXPECT_TRUE(second.starts_with("thread 'worker' aborted at src/app/abort_test.cpp:")) << second;
  EXPECT_TRUE(second.ends_with(":\ntwo\n")) << second;
  EXPECT_EQ(second.find("note:"), std::string::npos) << second;
}

TEST_F(AbortReportTest, BacktraceInsteadOfNoteWhenRequested) {
  // Each of these values asks for the stack; after the loop, 0 must not.
  for (const char* value : {"1", "full", ""}) {
    ::setenv(kBacktraceVariable.data(), value, 1);
    std::string report;
    on_named_thread("main", [&] {
      CapturedFd err(2);
      write_abort_report("boom", std::source_location::current());
      report = err.text();
    });
    EXPECT_NE(report.find(":\nboom\nstack backtrace:\n"), std::string::npos)
        << "value \"" << value << "\": " << report;
    EXPECT_EQ(report.find("note:"), std::string::npos) << report;
  }
  ::setenv(kBacktraceVariable.data(), "0", 1);
  std::string report;
  on_named_thread("main", [&] {
    CapturedFd err(2);
    write_abort_report("boom", std::source_location::current());
    report = err.text();
  });
  EXPECT_EQ(report.find("stack backtrace"), std::string::npos) << report;
}

TEST(SourcePathTest, StripsTheSourceRoot) {
  std::string_view here = std::source_location::current().file_name();
  EXPECT_EQ(source_relative_path(here), "src/app/abort_test.cpp");
  EXPECT_EQ(source_relative_path("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
}

TEST(ThreadNameTest, NamesTheThreadForTheSystemAndTheReports) {
  std::string system_name, report_name, unnamed;
  std::thread([&] { unnamed = current_thread_name(); }).join();
  std::thread([&] {
    // The system's name has room for 15 characters and a null, so this 25-character name is cut
    // there, while the reports keep it whole.
    set_current_thread_name("a-rather-long-thread-name");
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    system_name = buf;
    report_name = current_thread_name();
  }).join();
  EXPECT_EQ(unnamed, "<unnamed>");
  EXPECT_EQ(system_name, "a-rather-long-t");
  EXPECT_EQ(report_name, "a-rather-long-thread-name");
}

}  // namespace
}  // namespace sq
