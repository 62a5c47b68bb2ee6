#pragma once
// Stack-overflow reporting. A SIGSEGV or SIGBUS whose address lies in the
// faulting thread's guard range (base/thread_stack_guard.h; for the main
// thread, the page just below its stack) is reported as a stack overflow of
// that thread, by name, and ends the process by SIGABRT. The handlers run on
// the faulting thread's alternate signal stack, since the overflowed stack has
// no room left.

namespace sq::app {

// Must run on the main thread. Records its guard range, installs the handler for
// each of SIGSEGV and SIGBUS whose disposition is still the default, and then
// the main thread's alternate stack.
void install_stack_overflow_handler();

// Disables and unmaps the main thread's alternate signal stack, if any.
void release_signal_stack();

}  // namespace sq::app
