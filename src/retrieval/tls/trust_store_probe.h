#pragma once
// TrustStoreProbe: finds the system's CA certificates once per process and
// publishes their location in SSL_CERT_FILE and SSL_CERT_DIR, which OpenSSL
// reads when a context loads its default verify paths.
//
// A variable that names an existing path keeps its value; one that names a
// missing path is replaced when a candidate is found; when nothing is found the
// environment stays as it was.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sq::tls {

struct ProbeResult {
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;
  bool operator==(const ProbeResult&) const = default;
};

struct ProbeCandidates {
  std::span<const std::string_view> directories;
  std::span<const std::string_view> file_names;
  std::string_view certs_directory;
};

// The built-in candidate lists, in search order.
const ProbeCandidates& default_probe_candidates();

// The search itself, without touching the environment. `env_file` and
// `env_dir` are the current values of SSL_CERT_FILE and SSL_CERT_DIR (checked
// as given); every candidate directory is looked up under `root_prefix` ("" for
// the real file system), and the paths found carry that prefix.
ProbeResult probe(std::string_view root_prefix, const std::optional<std::string>& env_file,
                  const std::optional<std::string>& env_dir,
                  const ProbeCandidates& candidates = default_probe_candidates());

// Reads both variables, runs probe() and sets each variable the result names,
// all under environment_lock(). Runs every time it is called; returns what it found.
ProbeResult apply_trust_store_probe(std::string_view root_prefix,
                                    const ProbeCandidates& candidates);

// apply_trust_store_probe over the real file system, at most once per process.
void ensure_trust_store_probed();

}  // namespace sq::tls
