/*
 * Searches well-known locations for a CA file and a certificate directory and publishes what it
 * finds in the environment. The search itself only looks at the file system; a wrapper reads the
 * variables, runs it and writes the results back under the environment lock. The file and the
 * directory are sought independently, so they may come from different places.
 */
#include "retrieval/tls/trust_store_probe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "base/environment.h"

namespace sq::tls {
namespace {

// The order is the priority: an earlier directory wins with any file name over a later one.
constexpr std::string_view kDirectories[] = {
    "/var/ssl",
    "/usr/share/ssl",
    "/usr/local/ssl",
    "/usr/local/openssl",
    "/usr/local/etc/openssl",
    "/usr/local/share",
    "/usr/lib/ssl",
    "/usr/ssl",
    "/etc/openssl",
    "/etc/pki/ca-trust/extracted/pem",
    "/etc/pki/tls",
    "/etc/ssl",
    "/etc/certs",
    "/opt/etc/ssl",
    "/data/data/com.termux/files/usr/etc/tls",
    "/boot/system/data/ssl",
};

constexpr std::string_view kFileNames[] = {
    "cert.pem",
    "certs.pem",
    "ca-bundle.pem",
    "cacert.pem",
    "ca-certificates.crt",
    "certs/ca-certificates.crt",
    "certs/ca-root-nss.crt",
    "certs/ca-bundle.crt",
    "CARootCertificates.pem",
    "tls-ca-bundle.pem",
};

constexpr ProbeCandidates kDefaults{kDirectories, kFileNames, "certs"};

// stat follows symbolic links, so a dangling link counts as missing.
bool exists(const std::string& path) {
  // Any failure of stat counts as missing, including a denied permission, and the kind of entry is
  // not checked.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

}  // namespace

const ProbeCandidates& default_probe_candidates() { return kDefaults; }

ProbeResult probe(std::string_view root_prefix, const std::optional<std::string>& env_file,
                  const std::optional<std::string>& env_dir, const ProbeCandidates& candidates) {
  ProbeResult found;
  // A usable path from the environment settles its half of the search in advance.
  if (env_file && exists(*env_file)) found.cert_file = *env_file;
  if (env_dir && exists(*env_dir)) found.cert_dir = *env_dir;

  for (std::string_view candidate : candidates.directories) {
    if (found.cert_file && found.cert_dir) break;
    // Plain concatenation, as candidates begin with a slash: "/tmp/r" and "/etc/ssl" give
    // "/tmp/r/etc/ssl".
    std::string dir(root_prefix);
    dir += candidate;
    if (!exists(dir)) continue;
    if (!found.cert_file) {
      for (std::string_view name : candidates.file_names) {
        std::string path = join(dir, name);
        if (exists(path)) {
          found.cert_file = std::move(path);
          break;
        }
      }
    }
    if (!found.cert_dir) {
      std::string path = join(dir, candidates.certs_directory);
      if (exists(path)) found.cert_dir = std::move(path);
    }
  }
  return found;
}

ProbeResult apply_trust_store_probe(std::string_view root_prefix,
                                    const ProbeCandidates& candidates) {
  // Held from reading to writing, so other holders of this lock cannot change the variables in
  // between.
  std::lock_guard guard(environment_lock());
  ProbeResult found = probe(root_prefix, environment_value_locked("SSL_CERT_FILE"),
                            environment_value_locked("SSL_CERT_DIR"), candidates);
  // The final 1 allows overwriting, which is needed to replace a value that names a missing path.
  if (found.cert_file) ::setenv("SSL_CERT_FILE", found.cert_file->c_str(), 1);
  if (found.cert_dir) ::setenv("SSL_CERT_DIR", found.cert_dir->c_str(), 1);
  return found;
}

void ensure_trust_store_probed() {
  static std::once_flag once;
  std::call_once(once, [] { apply_trust_store_probe("", kDefaults); });
}

}  // namespace sq::tls
