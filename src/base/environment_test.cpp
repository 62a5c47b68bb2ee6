#include "base/environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/abort.h"

namespace sq {
namespace {

using namespace std::chrono_literals;

TEST(EnvironmentTest, ValueIsCopiedOrAbsent) {
  constexpr const char* kName = "SQ_ENVIRONMENT_TEST_VALUE";
  struct Case {
    std::optional<std::string> set;
  };
  const Case cases[] = {{std::nullopt}, {""}, {"0"}, {"a value with spaces"}};
  for (const Case& c : cases) {
    if (c.set) {
      ::setenv(kName, c.set->c_str(), 1);
    } else {
      ::unsetenv(kName);
    }
    EXPECT_EQ(environment_value(kName), c.set) << c.set.value_or("<unset>");
  }
  ::unsetenv(kName);
}

// Runs `read` on another thread while this thread holds the environment lock:
// the read must not finish before the lock is released.
void expect_waits_for_the_lock(const std::function<void()>& read) {
  std::atomic<bool> done{false};
  std::thread reader;
  {
    std::lock_guard guard(environment_lock());
    reader = std::thread([&] {
      read();
      done.store(true);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(done.load()) << "the environment was read without the lock";
  }
  reader.join();
  EXPECT_TRUE(done.load());
}

TEST(EnvironmentTest, ReadsHoldTheLock) {
  expect_waits_for_the_lock([] { (void)environment_value("PATH"); });
}

TEST(EnvironmentTest, AbortReportReadsTheBacktraceSwitchUnderTheLock) {
  // The report goes to standard error; keep it out of the test log.
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  int null = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(null, 0);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  expect_waits_for_the_lock(
      [] { write_abort_report("environment test", std::source_location::current()); });
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace sq
