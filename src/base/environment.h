#pragma once
// The process environment is shared by every thread, and glibc's getenv/setenv
// are not safe against each other. Every read or write of the environment in
// this program (the trust-store probe, OpenSSL's reading of SSL_CERT_FILE and
// SSL_CERT_DIR during a context build, the proxy table, the worker's stack
// size, the backtrace switch of the abort report) holds this lock.

#include <mutex>
#include <optional>
#include <string>

namespace sq {

std::mutex& environment_lock();

// The value of `name`, copied out under environment_lock(); nullopt when unset.
// The caller must not hold the lock already.
std::optional<std::string> environment_value(const char* name);

// The same for a caller that already holds environment_lock() (one that reads
// and writes in one hold).
std::optional<std::string> environment_value_locked(const char* name);

}  // namespace sq
