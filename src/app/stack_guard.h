#pragma once
// Stack-overflow reporting for the main thread. The page just below the main
// thread's stack is its guard range; a SIGSEGV or SIGBUS whose address lies there
// is reported as a stack overflow and ends the process by SIGABRT. The handlers
// run on an alternate signal stack, since the overflowed stack has no room left.

#include <cstdint>
#include <optional>
#include <utility>

namespace sq::app {

// Must run on the main thread. Installs the handler for each of SIGSEGV and
// SIGBUS whose disposition is still the default, and then the alternate stack.
void install_stack_overflow_handler();

// Disables and unmaps the main thread's alternate signal stack, if any.
void release_signal_stack();

// The guard range found by install_stack_overflow_handler: [first, second).
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> main_stack_guard();

}  // namespace sq::app
