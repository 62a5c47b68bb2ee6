#pragma once
// The process environment is shared by every thread, and glibc's getenv/setenv
// are not safe against each other. Every read or write of the environment in
// this program (the trust-store probe, OpenSSL's reading of SSL_CERT_FILE and
// SSL_CERT_DIR during a context build, the proxy table) holds this lock.

#include <mutex>

namespace sq {

std::mutex& environment_lock();

}  // namespace sq
