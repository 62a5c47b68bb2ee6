#include "base/thread_placement.h"

namespace sq {

CpuMask narrow_to_current_cpu() noexcept {
  CpuMask before;
  if (::sched_getaffinity(0, sizeof before.set, &before.set) != 0) return before;
  int cpu = ::sched_getcpu();
  if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &before.set)) return before;
  cpu_set_t here;
  CPU_ZERO(&here);
  CPU_SET(cpu, &here);
  before.valid = ::sched_setaffinity(0, sizeof here, &here) == 0;
  return before;
}

void restore_cpu_mask(const CpuMask& mask) noexcept {
  if (mask.valid) (void)::sched_setaffinity(0, sizeof mask.set, &mask.set);
}

}  // namespace sq
