#include "base/thread_stack_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace sq {
namespace {

constexpr std::size_t kThreadStack = 256 * 1024;

// Runs `body` on a new thread with a stack of kThreadStack bytes and the
// thread library's default guard.
void on_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, kThreadStack), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body)), 0);
  ::pthread_attr_destroy(&attr);
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
}

struct StackBounds {
  std::uintptr_t low = 0;
  std::size_t guard = 0;
};

StackBounds current_stack() {
  StackBounds b;
  pthread_attr_t attr;
  EXPECT_EQ(::pthread_getattr_np(::pthread_self(), &attr), 0);
  void* low = nullptr;
  std::size_t size = 0;
  EXPECT_EQ(::pthread_attr_getstack(&attr, &low, &size), 0);
  EXPECT_EQ(::pthread_attr_getguardsize(&attr, &b.guard), 0);
  ::pthread_attr_destroy(&attr);
  b.low = reinterpret_cast<std::uintptr_t>(low);
  return b;
}

// The permissions of the mapping that holds `address`, from /proc/self/maps
// ("rw-p", "---p"), or "" when no mapping holds it.
std::string permissions_at(std::uintptr_t address) {
  std::FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return "no maps";
  char line[512];
  std::string found;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    std::uintptr_t first = 0, end = 0;
    char perms[8] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s", &first, &end, perms) == 3 &&
        address >= first && address < end) {
      found = perms;
      break;
    }
  }
  std::fclose(maps);
  return found;
}

stack_t current_signal_stack() {
  stack_t ss{};
  EXPECT_EQ(::sigaltstack(nullptr, &ss), 0);
  return ss;
}

TEST(ThreadStackGuardTest, RangeIsTheProtectedAreaBelowTheThreadsStack) {
  StackBounds bounds;
  on_thread([&] {
    bounds = current_stack();
    ASSERT_GT(bounds.guard, 0u);
    {
      ThreadStackGuard guard;
      EXPECT_TRUE(in_current_thread_stack_guard(bounds.low - 1));
      EXPECT_TRUE(in_current_thread_stack_guard(bounds.low - bounds.guard));
      EXPECT_FALSE(in_current_thread_stack_guard(bounds.low));
      EXPECT_FALSE(in_current_thread_stack_guard(bounds.low - bounds.guard - 1));
      int local = 0;
      EXPECT_FALSE(in_current_thread_stack_guard(reinterpret_cast<std::uintptr_t>(&local)));
      // What the range names is what a running-over stack hits: no access.
      EXPECT_EQ(permissions_at(bounds.low - 1), "---p");
      EXPECT_EQ(permissions_at(bounds.low - bounds.guard), "---p");
      EXPECT_NE(permissions_at(bounds.low), "---p");
    }
    EXPECT_FALSE(in_current_thread_stack_guard(bounds.low - 1));
  });
  // Another thread's range is not this one's.
  EXPECT_FALSE(in_current_thread_stack_guard(bounds.low - 1));
}

TEST(ThreadStackGuardTest, SetsUpAnAlternateSignalStackAndRemovesIt) {
  on_thread([] {
    const stack_t before = current_signal_stack();
    if ((before.ss_flags & SS_DISABLE) == 0) {
      GTEST_SKIP() << "the runtime gave this thread a signal stack of its own";
    }
    void* ours = nullptr;
    {
      ThreadStackGuard guard;
      const stack_t held = current_signal_stack();
      EXPECT_EQ(held.ss_flags & SS_DISABLE, 0);
      EXPECT_GE(held.ss_size, static_cast<std::size_t>(MINSIGSTKSZ));
      ours = held.ss_sp;
      // The page below it is a guard of its own.
      EXPECT_EQ(permissions_at(reinterpret_cast<std::uintptr_t>(ours) - 1), "---p");
      EXPECT_EQ(permissions_at(reinterpret_cast<std::uintptr_t>(ours)), "rw-p");
    }
    EXPECT_NE(current_signal_stack().ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(permissions_at(reinterpret_cast<std::uintptr_t>(ours)), "") << "not unmapped";
  });
}

TEST(ThreadStackGuardTest, ASignalStackSetUpBeforeIsLeftAlone) {
  on_thread([] {
    static thread_local char theirs[64 * 1024];
    stack_t before = current_signal_stack();
    if ((before.ss_flags & SS_DISABLE) != 0) {
      stack_t set{};
      set.ss_sp = theirs;
      set.ss_size = sizeof theirs;
      ASSERT_EQ(::sigaltstack(&set, nullptr), 0);
      before = current_signal_stack();
    }
    {
      ThreadStackGuard guard;
      EXPECT_EQ(current_signal_stack().ss_sp, before.ss_sp);
    }
    const stack_t after = current_signal_stack();
    EXPECT_EQ(after.ss_flags & SS_DISABLE, 0);
    EXPECT_EQ(after.ss_sp, before.ss_sp);
    if (before.ss_sp == theirs) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      off.ss_size = MINSIGSTKSZ;
      ::sigaltstack(&off, nullptr);
    }
  });
}

TEST(ThreadStackGuardTest, RecordedRangeIsPerThread) {
  set_current_thread_stack_guard(0x10000, 0x11000);
  bool seen_elsewhere = true;
  on_thread([&] { seen_elsewhere = in_current_thread_stack_guard(0x10000); });
  EXPECT_FALSE(seen_elsewhere);
  EXPECT_TRUE(in_current_thread_stack_guard(0x10000));
  EXPECT_TRUE(in_current_thread_stack_guard(0x10fff));
  EXPECT_FALSE(in_current_thread_stack_guard(0x11000));
  EXPECT_FALSE(in_current_thread_stack_guard(0xffff));
  set_current_thread_stack_guard(0, 0);
  EXPECT_FALSE(in_current_thread_stack_guard(0x10000));
  EXPECT_FALSE(in_current_thread_stack_guard(0));
}

}  // namespace
}  // namespace sq
