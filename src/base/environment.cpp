/*
 * Looks up environment variables under one process-wide mutex, created on first use.
 */
#include "base/environment.h"

#include <cstdlib>

namespace sq {

std::mutex& environment_lock() {
  static std::mutex lock;
  return lock;
}

std::optional<std::string> environment_value(const char* name) {
  std::lock_guard guard(environment_lock());
  return environment_value_locked(name);
}

std::optional<std::string> environment_value_locked(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is held, because a later setenv may invalidate the pointer.
  return std::string(v);
}

}  // namespace sq
