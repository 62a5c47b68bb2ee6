/*
 * Holds one process-wide mutex, constructed on first use, which callers lock themselves.
 */
#include "retrieval/tls/environment.h"

namespace sq::tls {

std::mutex& environment_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace sq::tls
