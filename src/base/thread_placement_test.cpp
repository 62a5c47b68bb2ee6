#include "base/thread_placement.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace sq {
namespace {

cpu_set_t current_mask() {
  cpu_set_t s;
  CPU_ZERO(&s);
  EXPECT_EQ(::sched_getaffinity(0, sizeof s, &s), 0);
  return s;
}

std::vector<int> cpus_of(const cpu_set_t& s) {
  std::vector<int> out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &s)) out.push_back(c);
  }
  return out;
}

// Runs the creator's side and the new thread's side of a placed start and
// checks every mask on the way, from a creator whose mask is `start`.
void check_placed_start(const cpu_set_t& start) {
  ASSERT_EQ(::sched_setaffinity(0, sizeof start, &start), 0);
  CpuMask inherited = narrow_to_current_cpu();
  ASSERT_TRUE(inherited.valid);
  EXPECT_EQ(cpus_of(inherited.set), cpus_of(start));
  const int cpu = ::sched_getcpu();
  EXPECT_EQ(cpus_of(current_mask()), std::vector<int>{cpu});

  int child_cpu = -1;
  std::vector<int> child_before, child_after;
  std::thread child([&] {
    child_cpu = ::sched_getcpu();
    child_before = cpus_of(current_mask());
    restore_cpu_mask(inherited);
    child_after = cpus_of(current_mask());
  });
  restore_cpu_mask(inherited);
  child.join();

  EXPECT_EQ(child_cpu, cpu);
  EXPECT_EQ(child_before, std::vector<int>{cpu});
  EXPECT_EQ(child_after, cpus_of(start));
  EXPECT_EQ(cpus_of(current_mask()), cpus_of(start));
}

class ThreadPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override { original_ = current_mask(); }
  void TearDown() override { ::sched_setaffinity(0, sizeof original_, &original_); }
  cpu_set_t original_;
};

TEST_F(ThreadPlacementTest, NewThreadStartsOnTheCreatorsCpuThenTakesTheInheritedMask) {
  check_placed_start(original_);
}

TEST_F(ThreadPlacementTest, ACreatorRestrictedToSomeCpusKeepsItsRestriction) {
  std::vector<int> all = cpus_of(original_);
  if (all.size() < 3) GTEST_SKIP() << "needs three CPUs to leave one out";
  cpu_set_t some;
  CPU_ZERO(&some);
  CPU_SET(all[0], &some);
  CPU_SET(all[1], &some);
  check_placed_start(some);
}

TEST_F(ThreadPlacementTest, AnInvalidMaskChangesNothing) {
  restore_cpu_mask(CpuMask{});
  EXPECT_EQ(cpus_of(current_mask()), cpus_of(original_));
}

}  // namespace
}  // namespace sq
