// The context is built once per client; what it costs is the trust-store
// probe (a few stat calls) and SSL_CTX_set_default_verify_paths, which parses
// the whole bundle that SSL_CERT_FILE names.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "retrieval/tls/environment.h"
#include "retrieval/tls/tls_context.h"
#include "retrieval/tls/trust_store_probe.h"

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Where the probe finds the system's trust store (environment as started).
const sq::tls::ProbeResult& system_store() {
  static const sq::tls::ProbeResult found =
      sq::tls::probe("", env("SSL_CERT_FILE"), env("SSL_CERT_DIR"));
  return found;
}

// A file holding one self-signed certificate.
const std::string& one_cert_file() {
  static const std::string path = [] {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    std::string p = (std::filesystem::temp_directory_path() /
                     ("sq-tls-bench-" + std::to_string(::getpid()) + ".pem"))
                        .string();
    FILE* f = std::fopen(p.c_str(), "w");
    PEM_write_X509(f, cert);
    std::fclose(f);
    X509_free(cert);
    EVP_PKEY_free(key);
    return p;
  }();
  return path;
}

void set_store(const std::optional<std::string>& file, const std::optional<std::string>& dir) {
  std::lock_guard guard(sq::tls::environment_lock());
  if (file) {
    ::setenv("SSL_CERT_FILE", file->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  if (dir) {
    ::setenv("SSL_CERT_DIR", dir->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_DIR");
  }
}

void BM_TrustStoreProbe(benchmark::State& state) {
  const auto file = env("SSL_CERT_FILE");
  const auto dir = env("SSL_CERT_DIR");
  for (auto _ : state) {
    benchmark::DoNotOptimize(sq::tls::probe("", file, dir));
  }
  state.SetLabel(system_store().cert_file.value_or("(no file)") + " + " +
                 system_store().cert_dir.value_or("(no dir)"));
}
BENCHMARK(BM_TrustStoreProbe);

// SSL_CTX_new and free alone, to subtract from the ones below.
void BM_ContextNewFree(benchmark::State& state) {
  sq::tls::init_openssl();
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    benchmark::DoNotOptimize(ctx);
    SSL_CTX_free(ctx);
  }
}
BENCHMARK(BM_ContextNewFree)->Unit(benchmark::kMicrosecond);

void verify_paths(benchmark::State& state, const std::optional<std::string>& file,
                  const std::optional<std::string>& dir) {
  sq::tls::init_openssl();
  set_store(file, dir);
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    int ok = SSL_CTX_set_default_verify_paths(ctx);
    benchmark::DoNotOptimize(ok);
    if (ok <= 0) state.SkipWithError("SSL_CTX_set_default_verify_paths failed");
    SSL_CTX_free(ctx);
  }
  state.SetLabel(file.value_or("(no file)"));
}

void BM_DefaultVerifyPathsSystemBundle(benchmark::State& state) {
  if (!system_store().cert_file) {
    state.SkipWithError("no system bundle found");
    return;
  }
  verify_paths(state, system_store().cert_file, system_store().cert_dir);
}
BENCHMARK(BM_DefaultVerifyPathsSystemBundle)->Unit(benchmark::kMillisecond);

void BM_DefaultVerifyPathsOneCertificate(benchmark::State& state) {
  verify_paths(state, one_cert_file(), std::nullopt);
}
BENCHMARK(BM_DefaultVerifyPathsOneCertificate)->Unit(benchmark::kMicrosecond);

// The whole build as a client does it, with the system bundle.
void BM_TlsContextBuild(benchmark::State& state) {
  set_store(system_store().cert_file, system_store().cert_dir);
  for (auto _ : state) {
    auto ctx = sq::tls::TlsContext::build();
    if (!ctx) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_TlsContextBuild)->Unit(benchmark::kMillisecond);

}  // namespace
