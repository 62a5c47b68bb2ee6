#pragma once
// The process frame around the run: start-up (standard descriptors, SIGPIPE,
// stack-overflow handling, the thread name), the failure report, the runtime
// abort, clean-up and the exit status.
//
//   0    the run succeeded
//   1    the run returned a RunFailure; "Error: " + its rendering was written
//   101  the run aborted (RuntimeAbort); the report was written where it aborted
//   SIGABRT  fatal runtime errors (start-up failure, allocation failure, stack
//            overflow), without clean-up

#include <functional>

#include "app/run_failure.h"
#include "base/failure.h"

namespace sq::app {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitAbort = 101;

// Runs `run` inside the frame; returns the exit status for main to return.
int run_process(const std::function<RunResult()>& run);

// The pieces of the frame, in the order run_process uses them.
void start_up();
// Opens "/dev/null" on each of descriptors 0, 1 and 2 that is not open.
void fill_standard_descriptors();
// "Error: " + the debug rendering + "\n", written directly on descriptor 2.
void report_failure(const Failure& failure);
// Flushes standard output (errors ignored), makes it unbuffered and releases the
// alternate signal stack. Only the first call does anything.
void clean_up();

}  // namespace sq::app
