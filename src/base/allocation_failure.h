#pragma once
// The fatal runtime error of a failed memory allocation: writes
// "memory allocation of N bytes failed\n" on standard error and raises
// SIGABRT, with no clean-up. Allocates nothing, so it serves the global
// allocation functions themselves.

#include <cstddef>

namespace sq {

[[noreturn]] void report_allocation_failure(std::size_t size) noexcept;

}  // namespace sq
