#include "base/environment.h"

namespace sq {

std::mutex& environment_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace sq
