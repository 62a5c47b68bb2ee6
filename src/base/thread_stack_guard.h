#pragma once
// Stack-overflow recognition on every thread of the program. Each thread's
// guard range is the protected area just below its stack; a SIGSEGV or SIGBUS
// whose address lies in the faulting thread's own range is an overflow. The
// fault handler (the process frame's) can only run on an alternate signal
// stack, since the overflowed stack has no room left, and each thread needs
// its own.
//
// The main thread records its range and sets up its stack at start-up; every
// other thread the program starts holds a ThreadStackGuard for its lifetime:
//
//   void* thread_main(void*) {
//     ThreadStackGuard stack_guard;
//     ...
//   }

#include <cstddef>
#include <cstdint>

namespace sq {

// Records [first, end) as the calling thread's guard range (first == end: none).
void set_current_thread_stack_guard(std::uintptr_t first, std::uintptr_t end) noexcept;

// Whether `address` lies in the calling thread's guard range. Reads only this
// thread's own record, so a signal handler may call it.
bool in_current_thread_stack_guard(std::uintptr_t address) noexcept;

// An alternate signal stack with a guard page of its own below it, so that a
// handler that overflows it faults instead of writing over other memory.
struct SignalStackMapping {
  void* base = nullptr;  // the mapping, guard page included; null: none set up
  std::size_t size = 0;
};

// Sets up an alternate signal stack for the calling thread, unless it already
// has one (a stack someone else set up stays theirs): the mapping is then
// empty. A stack that cannot be mapped or protected is a fatal runtime error.
SignalStackMapping install_alternate_signal_stack() noexcept;

// Disables the calling thread's alternate signal stack and unmaps `mapping`,
// when install_alternate_signal_stack set one up; empties it.
void remove_alternate_signal_stack(SignalStackMapping& mapping) noexcept;

// For a thread the program starts, held for the thread's whole run: records
// the guard area the thread library keeps below the thread's stack as its
// guard range and sets up its alternate signal stack; both are undone when it
// is destroyed.
class ThreadStackGuard {
 public:
  ThreadStackGuard() noexcept;
  ~ThreadStackGuard();
  ThreadStackGuard(const ThreadStackGuard&) = delete;
  ThreadStackGuard& operator=(const ThreadStackGuard&) = delete;

 private:
  SignalStackMapping signal_stack_;
};

}  // namespace sq
