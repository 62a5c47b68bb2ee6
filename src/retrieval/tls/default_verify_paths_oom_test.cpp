// The lazy CA-file lookup under allocation failure. OpenSSL's allocations go
// through counting functions installed before OpenSSL allocates anything; a
// verification that makes the lookup decode a root from the file is run
// once to count its allocations, then once for every one of them with that
// allocation failing, each time in a fresh child process. An allocation that
// fails inside the lookup is the process's allocation failure report; it
// never turns into a verdict that the chain's issuer is unknown.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>

#include "base/environment.h"
#include "retrieval/tls/default_verify_paths.h"
#include "retrieval/tls/testing/tls_test_support.h"
#include "retrieval/tls/tls_context.h"

namespace sq::tls {
namespace {

namespace fs = std::filesystem;
using testing::Identity;
using testing::make_ca_identity;
using testing::pem_of;
using testing::PkeyPtr;
using testing::X509Ptr;

// --- Counting allocation functions ------------------------------------------
// The process is single-threaded wherever these are armed.

bool mem_functions_installed = false;
long allocations = 0;  // allocations of a nonzero size since the last arm()
long fail_at = 0;      // the allocation (counted from 1) that fails; 0: none

char failed_where[128];  // the failed allocation's file and line, as OpenSSL names them

bool fails_now(std::size_t size, const char* file, int line) {
  if (size == 0) return false;
  if (++allocations != fail_at) return false;
  std::snprintf(failed_where, sizeof failed_where, "%s:%d", file ? file : "?", line);
  return true;
}

void* counting_malloc(std::size_t size, const char* file, int line) {
  return fails_now(size, file, line) ? nullptr : std::malloc(size);
}

void* counting_realloc(void* p, std::size_t size, const char* file, int line) {
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  return fails_now(size, file, line) ? nullptr : std::realloc(p, size);
}

void counting_free(void* p, const char*, int) { std::free(p); }

// --- The verification --------------------------------------------------------

// The verifier's check of a candidate issuer, counting: it first runs on a
// certificate from the store once the lookup has answered, so the
// allocations before it are the lookup's and those of the verification up to
// it. What follows is OpenSSL's verification alone, which turns some failed
// allocations into a verdict of its own (the extensions of the issuer, decoded
// on their first use, come out invalid), in the eager store as well.
X509_STORE_CTX_check_issued_fn default_check_issued = nullptr;
long allocations_before_check = -1;

int counting_check_issued(X509_STORE_CTX* ctx, X509* x, X509* issuer) {
  if (allocations_before_check < 0 && issuer != x) allocations_before_check = allocations;
  return default_check_issued(ctx, x, issuer);
}

void arm(long failing) {
  allocations = 0;
  fail_at = failing;
  allocations_before_check = -1;
}

bool count_from_check_issued(X509_STORE* store) {
  X509_STORE_CTX* probe = X509_STORE_CTX_new();
  if (probe == nullptr || !X509_STORE_CTX_init(probe, store, nullptr, nullptr)) {
    X509_STORE_CTX_free(probe);
    return false;
  }
  default_check_issued = X509_STORE_CTX_get_check_issued(probe);
  X509_STORE_CTX_free(probe);
  X509_STORE_set_check_issued(store, counting_check_issued);
  return default_check_issued != nullptr;
}

// A leaf for `root`, signed with its key.
X509Ptr leaf_of(const Identity& root) {
  PkeyPtr own(EVP_EC_gen("P-256"));
  X509Ptr leaf(X509_new());
  X509_set_version(leaf.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 30 * 86400);
  X509_set_pubkey(leaf.get(), own.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("leaf.test"), -1, -1, 0);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(root.cert.get()));
  X509_sign(leaf.get(), root.key.get(), EVP_sha256());
  return leaf;
}

struct Verification {
  int loading = -1;  // CaFileLoading of the context, or -1 when it was not built
  int status = 0;    // what X509_verify_cert returned
  int error = 0;     // X509_STORE_CTX_get_error
  long allocations = 0;
  long allocations_before_check = -1;  // when the check of the issuer first ran
  char where[128] = {};
};

// Builds a context on SSL_CERT_FILE and verifies `leaf` with the given
// allocation of the verification failing (0: none).
Verification verify_failing(X509* leaf, long failing) {
  Verification v;
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return v;
  {
    std::lock_guard guard(environment_lock());
    const VerifyPathsResult paths = set_default_verify_paths(ctx);
    v.loading = paths.status == 1 ? static_cast<int>(paths.loading) : -1;
  }
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  if (v.loading < 0 || sctx == nullptr || !count_from_check_issued(SSL_CTX_get_cert_store(ctx)) ||
      !X509_STORE_CTX_init(sctx, SSL_CTX_get_cert_store(ctx), leaf, nullptr)) {
    v.loading = -1;
    return v;
  }
  arm(failing);
  v.status = X509_verify_cert(sctx);
  v.allocations = allocations;
  v.allocations_before_check = allocations_before_check;
  arm(0);
  std::memcpy(v.where, failed_where, sizeof v.where);
  v.error = X509_STORE_CTX_get_error(sctx);
  X509_STORE_CTX_free(sctx);
  SSL_CTX_free(ctx);
  return v;
}

// How a child ended: with a verification, or otherwise (a signal, an exit
// status), with what it wrote on standard error.
struct ChildEnd {
  bool verified = false;
  Verification verification;
  int wait_status = 0;
  std::string stderr_text;
};

ChildEnd in_child(X509* leaf, long failing, const fs::path& stderr_file) {
  ChildEnd end;
  int result[2];
  if (::pipe(result) != 0) {
    ADD_FAILURE() << "pipe";
    return end;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    const Verification v = verify_failing(leaf, failing);
    const ssize_t n = ::write(result[1], &v, sizeof v);
    ::_exit(n == static_cast<ssize_t>(sizeof v) ? 0 : 3);
  }
  ::close(result[1]);
  EXPECT_GT(pid, 0);
  Verification v;
  const ssize_t n = pid > 0 ? ::read(result[0], &v, sizeof v) : -1;
  ::close(result[0]);
  if (pid > 0) ::waitpid(pid, &end.wait_status, 0);
  end.verified = n == static_cast<ssize_t>(sizeof v) && WIFEXITED(end.wait_status) &&
                 WEXITSTATUS(end.wait_status) == 0;
  if (end.verified) end.verification = v;
  std::ifstream in(stderr_file, std::ios::binary);
  end.stderr_text.assign(std::istreambuf_iterator<char>(in), {});
  return end;
}

std::string describe(const ChildEnd& end) {
  std::ostringstream out;
  if (end.verified) {
    out << "at " << end.verification.where << ": verification " << end.verification.status
        << ", error " << end.verification.error << " ("
        << X509_verify_cert_error_string(end.verification.error) << ")";
  } else if (WIFSIGNALED(end.wait_status)) {
    out << "signal " << WTERMSIG(end.wait_status);
  } else {
    out << "wait status " << end.wait_status;
  }
  return out.str() + "; stderr: " + end.stderr_text;
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "sq-verify-oom-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(DefaultVerifyPathsOomTest, OpenSslAllocatesThroughTheCountingFunctions) {
  EXPECT_TRUE(mem_functions_installed)
      << "OpenSSL allocated before main: CRYPTO_set_mem_functions refused";
}

TEST(DefaultVerifyPathsOomTest, AFailedAllocationInTheLookupIsTheAllocationFailureReport) {
  ASSERT_TRUE(mem_functions_installed);
  init_openssl();
  TempDir dir;
  const Identity root = make_ca_identity("Sweep Root");
  const X509Ptr leaf = leaf_of(root);
  const fs::path ca_file = dir.path() / "ca.pem";
  const fs::path cert_dir = dir.path() / "certs";
  std::ofstream(ca_file, std::ios::binary) << pem_of(root.cert.get());
  fs::create_directory(cert_dir);
  {
    std::lock_guard guard(environment_lock());
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", cert_dir.c_str(), 1);
  }
  const fs::path stderr_file = dir.path() / "stderr";

  // Every allocation of one verification, counted in a run where none fails.
  const ChildEnd normal = in_child(leaf.get(), 0, stderr_file);
  ASSERT_TRUE(normal.verified) << describe(normal);
  ASSERT_EQ(normal.verification.loading, static_cast<int>(CaFileLoading::Lazy));
  ASSERT_EQ(normal.verification.status, 1) << describe(normal);
  const long count = normal.verification.allocations;
  const long lookup_share = normal.verification.allocations_before_check;
  ASSERT_GT(lookup_share, 0) << "the issuer was never checked";
  ASSERT_LE(lookup_share, count);

  long reports = 0;
  for (long failing = 1; failing <= count; ++failing) {
    const ChildEnd end = in_child(leaf.get(), failing, stderr_file);
    const std::string where =
        "allocation " + std::to_string(failing) + " of " + std::to_string(count) + ": ";
    if (!end.verified) {
      // The only other ending: the allocation failure report.
      const bool report = WIFSIGNALED(end.wait_status) && WTERMSIG(end.wait_status) == SIGABRT &&
                          end.stderr_text.find("memory allocation of ") != std::string::npos;
      EXPECT_TRUE(report) << where << describe(end);
      reports += report ? 1 : 0;
      continue;
    }
    EXPECT_EQ(end.verification.loading, static_cast<int>(CaFileLoading::Lazy));
    if (failing > lookup_share) continue;  // OpenSSL's verification alone
    EXPECT_NE(end.verification.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
        << where << describe(end);
    EXPECT_NE(end.verification.error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT)
        << where << describe(end);
  }
  // The sweep reached the lookup's own allocations.
  EXPECT_GT(reports, 0) << "of " << count << " allocations";
  std::printf("%ld allocations, %ld up to the check of the issuer, %ld ended by the report\n",
              count, lookup_share, reports);
}

}  // namespace
}  // namespace sq::tls

int main(int argc, char** argv) {
  // Before anything else: OpenSSL accepts allocation functions only until its
  // first allocation.
  sq::tls::mem_functions_installed =
      CRYPTO_set_mem_functions(sq::tls::counting_malloc, sq::tls::counting_realloc,
                               sq::tls::counting_free) == 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
