// The context is built once per client; what it costs is the trust-store
// probe (a few stat calls) and the loading of the default verify paths.
// OpenSSL's SSL_CTX_set_default_verify_paths decodes the whole bundle that
// SSL_CERT_FILE names; set_default_verify_paths indexes it and decodes a
// certificate when a chain asks for its subject. The *FirstIssuer* pairs add
// what the first verification then costs: one issuer lookup for a leaf that
// names a CA of the bundle.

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

#include "base/environment.h"
#include "retrieval/tls/ca_file_index.h"
#include "retrieval/tls/default_verify_paths.h"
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
  std::lock_guard guard(sq::environment_lock());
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

void BM_LazyVerifyPathsSystemBundle(benchmark::State& state) {
  if (!system_store().cert_file) {
    state.SkipWithError("no system bundle found");
    return;
  }
  sq::tls::init_openssl();
  set_store(system_store().cert_file, system_store().cert_dir);
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    auto result = sq::tls::set_default_verify_paths(ctx);
    benchmark::DoNotOptimize(result);
    if (result.status <= 0 || result.loading != sq::tls::CaFileLoading::Lazy) {
      state.SkipWithError("the system bundle was not indexed");
    }
    SSL_CTX_free(ctx);
  }
  state.SetLabel(*system_store().cert_file);
}
BENCHMARK(BM_LazyVerifyPathsSystemBundle)->Unit(benchmark::kMillisecond);

// The index alone, over the bundle's text already in memory.
void BM_IndexSystemBundle(benchmark::State& state) {
  if (!system_store().cert_file) {
    state.SkipWithError("no system bundle found");
    return;
  }
  std::string text;
  if (FILE* f = std::fopen(system_store().cert_file->c_str(), "r")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  for (auto _ : state) {
    auto index = sq::tls::CaFileIndex::parse(text);
    if (!index) state.SkipWithError("the system bundle was not indexed");
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_IndexSystemBundle)->Unit(benchmark::kMillisecond);

// A leaf whose issuer is the first certificate of the system bundle.
X509* leaf_of_first_bundle_ca() {
  static X509* const leaf = [] {
    X509* ca = nullptr;
    if (FILE* f = std::fopen(system_store().cert_file->c_str(), "r")) {
      ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
    X509* cert = X509_new();
    if (ca != nullptr) X509_set_issuer_name(cert, X509_get_subject_name(ca));
    X509_free(ca);
    return cert;
  }();
  return leaf;
}

void first_issuer(benchmark::State& state, bool lazy) {
  if (!system_store().cert_file) {
    state.SkipWithError("no system bundle found");
    return;
  }
  sq::tls::init_openssl();
  set_store(system_store().cert_file, system_store().cert_dir);
  X509* leaf = leaf_of_first_bundle_ca();
  for (auto _ : state) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (lazy) {
      sq::tls::set_default_verify_paths(ctx);
    } else {
      SSL_CTX_set_default_verify_paths(ctx);
    }
    X509_STORE_CTX* verify = X509_STORE_CTX_new();
    X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
    X509_OBJECT* found =
        X509_STORE_CTX_get_obj_by_subject(verify, X509_LU_X509, X509_get_issuer_name(leaf));
    if (found == nullptr) state.SkipWithError("the bundle's first CA was not found");
    X509_OBJECT_free(found);
    X509_STORE_CTX_free(verify);
    SSL_CTX_free(ctx);
  }
}

void BM_EagerFirstIssuer(benchmark::State& state) { first_issuer(state, false); }
BENCHMARK(BM_EagerFirstIssuer)->Unit(benchmark::kMillisecond);

void BM_LazyFirstIssuer(benchmark::State& state) { first_issuer(state, true); }
BENCHMARK(BM_LazyFirstIssuer)->Unit(benchmark::kMillisecond);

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
