#pragma once
// Starting a helper thread on the CPU its creator runs on.
//
// The program's threads hand work to each other and wait: the main thread
// parks while the worker starts, the worker's loop waits while a lookup thread
// runs. A new thread is placed by the scheduler on the idlest CPU it finds,
// which costs a wake-up of another (possibly halted) CPU, or a wait in a busy
// run queue, and cold caches. Started on the creator's CPU instead, the new
// thread runs as soon as the creator parks. It then widens its mask back to
// the one it would have inherited, so the scheduler may move it as usual.
//
//   CpuMask inherited = narrow_to_current_cpu();  // creator, just before
//   ... create the thread, handing it `inherited` ...
//   restore_cpu_mask(inherited);                  // creator, just after
//   restore_cpu_mask(inherited);                  // new thread, first thing
//
// When the masks cannot be read or set, nothing is changed and the thread
// starts wherever the scheduler puts it.

#include <sched.h>

namespace sq {

struct CpuMask {
  cpu_set_t set;
  bool valid = false;  // false: nothing was narrowed, nothing to restore
};

// Narrows the calling thread's CPU mask to the CPU it runs on and returns the
// mask it had before (invalid when it was left as it was).
CpuMask narrow_to_current_cpu() noexcept;

// Gives the calling thread `mask`; does nothing for an invalid one.
void restore_cpu_mask(const CpuMask& mask) noexcept;

}  // namespace sq
