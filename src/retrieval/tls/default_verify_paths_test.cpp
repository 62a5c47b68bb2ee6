// The lazy trust store against OpenSSL's own: for each file, two contexts are
// built, one with SSL_CTX_set_default_verify_paths and one with
// set_default_verify_paths, and both are asked the same questions the
// verifier asks (the issuer of a certificate, every certificate of a subject,
// the whole verification). Their answers must be the same.

#include "retrieval/tls/default_verify_paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/environment.h"
#include "retrieval/tls/testing/tls_test_support.h"
#include "retrieval/tls/tls_context.h"
#include "retrieval/tls/trust_store_probe.h"

namespace sq::tls {
namespace {

namespace fs = std::filesystem;
using testing::der_of;
using testing::Identity;
using testing::make_ca_identity;
using testing::pem_of;
using testing::PkeyPtr;
using testing::X509Ptr;

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using Der = std::vector<unsigned char>;

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "sq-verify-paths-XXXXXX").string();
    EXPECT_NE(::mkdtemp(templ.data()), nullptr);
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Contexts {
  CtxPtr eager;
  CtxPtr lazy;
  CaFileLoading loading;
};

// Both contexts with the given SSL_CERT_FILE and SSL_CERT_DIR (unset when
// nullopt); the lazy one may read its file from another path (a pipe that
// carries the same bytes). The environment is restored afterwards.
Contexts build_both(const std::optional<std::string>& file, const std::optional<std::string>& dir,
                    const std::optional<std::string>& lazy_file = std::nullopt) {
  init_openssl();
  std::lock_guard guard(environment_lock());
  const auto saved_file = environment_value_locked("SSL_CERT_FILE");
  const auto saved_dir = environment_value_locked("SSL_CERT_DIR");
  set_env("SSL_CERT_FILE", file);
  set_env("SSL_CERT_DIR", dir);
  Contexts c{CtxPtr(SSL_CTX_new(TLS_method())), CtxPtr(SSL_CTX_new(TLS_method())),
             CaFileLoading::Eager};
  EXPECT_EQ(SSL_CTX_set_default_verify_paths(c.eager.get()), 1);
  if (lazy_file) set_env("SSL_CERT_FILE", lazy_file);
  ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);  // to be cleared
  const VerifyPathsResult lazy = set_default_verify_paths(c.lazy.get());
  EXPECT_EQ(lazy.status, 1);
  EXPECT_FALSE(lazy.timed_out);
  EXPECT_EQ(ERR_peek_error(), 0UL) << "the error queue is cleared, as OpenSSL clears it";
  c.loading = lazy.loading;
  set_env("SSL_CERT_FILE", saved_file);
  set_env("SSL_CERT_DIR", saved_dir);
  return c;
}

// One signing key per key type, so that a leaf's signature algorithm is
// consistent with the key of the CA it names (OpenSSL checks that before it
// takes a CA for a certificate's issuer).
EVP_PKEY* signing_key_like(EVP_PKEY* ca_key) {
  static PkeyPtr rsa(EVP_RSA_gen(2048));
  static PkeyPtr ec(EVP_EC_gen("P-256"));
  return ca_key != nullptr && EVP_PKEY_is_a(ca_key, "RSA") ? rsa.get() : ec.get();
}

// A leaf that names `issuer_name` as its issuer, signed with `key`.
X509Ptr leaf_naming(const X509_NAME* issuer_name, EVP_PKEY* key) {
  PkeyPtr own(EVP_EC_gen("P-256"));
  X509Ptr leaf(X509_new());
  X509_set_version(leaf.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(leaf.get()), 99);
  X509_gmtime_adj(X509_getm_notBefore(leaf.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(leaf.get()), 30 * 86400);
  X509_set_pubkey(leaf.get(), own.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(leaf.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("leaf.test"), -1, -1, 0);
  X509_set_issuer_name(leaf.get(), issuer_name);
  X509_sign(leaf.get(), key, EVP_sha256());
  return leaf;
}

// What a store answers about one leaf.
struct Answer {
  int issuer_found = 0;           // X509_STORE_CTX_get1_issuer
  Der issuer;                     // the certificate it chose
  std::vector<Der> certificates;  // X509_STORE_CTX_get1_certs for the issuer's name, sorted
  int verified = 0;               // X509_verify_cert
  int verify_error = 0;
  int error_depth = 0;
  std::vector<Der> chain;
  unsigned long queued_error = 0;  // what the questions left on the error queue
  bool operator==(const Answer&) const = default;
};

Answer ask(SSL_CTX* ctx, X509* leaf) {
  Answer a;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(sctx, store, leaf, nullptr);
  X509* issuer = nullptr;
  a.issuer_found = X509_STORE_CTX_get1_issuer(&issuer, sctx, leaf);
  if (issuer != nullptr) {
    a.issuer = der_of(issuer);
    X509_free(issuer);
  }
  if (STACK_OF(X509)* certs = X509_STORE_CTX_get1_certs(sctx, X509_get_issuer_name(leaf))) {
    for (int i = 0; i < sk_X509_num(certs); ++i)
      a.certificates.push_back(der_of(sk_X509_value(certs, i)));
    sk_X509_pop_free(certs, X509_free);
  }
  std::sort(a.certificates.begin(), a.certificates.end());
  X509_STORE_CTX_free(sctx);

  sctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(sctx, store, leaf, nullptr);
  a.verified = X509_verify_cert(sctx);
  a.verify_error = X509_STORE_CTX_get_error(sctx);
  a.error_depth = X509_STORE_CTX_get_error_depth(sctx);
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) a.chain.push_back(der_of(sk_X509_value(chain, i)));
  }
  X509_STORE_CTX_free(sctx);
  a.queued_error = ERR_peek_error();
  ERR_clear_error();
  return a;
}

std::string describe(const X509_NAME* name) {
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

std::size_t objects_in(SSL_CTX* ctx) {
  return static_cast<std::size_t>(
      sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))));
}

// The system bundle, as the probe finds it.
std::optional<ProbeResult> system_store() {
  ProbeResult found =
      probe("", environment_value("SSL_CERT_FILE"), environment_value("SSL_CERT_DIR"));
  if (!found.cert_file) return std::nullopt;
  return found;
}

std::vector<X509Ptr> certificates_in(const std::string& path) {
  std::vector<X509Ptr> certs;
  BIO* in = BIO_new_file(path.c_str(), "r");
  if (in == nullptr) return certs;
  while (X509* c = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) certs.emplace_back(c);
  BIO_free(in);
  ERR_clear_error();
  return certs;
}

TEST(DefaultVerifyPathsTest, AnswersLikeTheEagerStoreForEveryCertificateOfTheSystemBundle) {
  auto system = system_store();
  if (!system) GTEST_SKIP() << "no system CA bundle";
  const auto bundle = certificates_in(*system->cert_file);
  ASSERT_FALSE(bundle.empty());

  Contexts c = build_both(system->cert_file, system->cert_dir);
  ASSERT_EQ(c.loading, CaFileLoading::Lazy) << *system->cert_file << " is not indexed";
  EXPECT_EQ(objects_in(c.lazy.get()), 0U) << "nothing is decoded before a chain asks";

  std::size_t issuers = 0;
  for (const X509Ptr& ca : bundle) {
    const X509_NAME* subject = X509_get_subject_name(ca.get());
    X509Ptr leaf = leaf_naming(subject, signing_key_like(X509_get0_pubkey(ca.get())));
    const Answer eager = ask(c.eager.get(), leaf.get());
    const Answer lazy = ask(c.lazy.get(), leaf.get());
    EXPECT_TRUE(eager == lazy) << describe(subject);
    EXPECT_NE(eager.verify_error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY)
        << describe(subject);
    issuers += eager.issuer_found == 1 ? 1 : 0;
  }
  // The questions reached the certificates: OpenSSL took a CA of the bundle
  // as the issuer of nearly every leaf.
  EXPECT_GE(issuers * 10, bundle.size() * 9);

  // A subject the bundle does not hold.
  X509_NAME* unknown = X509_NAME_new();
  X509_NAME_add_entry_by_txt(unknown, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Not A Root"), -1, -1, 0);
  X509Ptr stray = leaf_naming(unknown, signing_key_like(nullptr));
  X509_NAME_free(unknown);
  const Answer eager = ask(c.eager.get(), stray.get());
  EXPECT_TRUE(eager == ask(c.lazy.get(), stray.get()));
  EXPECT_EQ(eager.verify_error, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

// Certificates made for the synthetic files below.
struct Roots {
  Identity a = make_ca_identity("Lazy Root A");
  Identity b_expired = make_ca_identity("Lazy Root B", -60, -30);
  Identity b_current = make_ca_identity("Lazy Root B");
  Identity c = make_ca_identity("Lazy Root C");
  // A second certificate for C's key and subject, valid for longer: which of
  // the two the store picks depends on its own order, not the file's.
  X509Ptr c_again = [this] {
    X509Ptr again(X509_dup(c.cert.get()));
    ASN1_INTEGER_set(X509_get_serialNumber(again.get()), 4242);
    X509_gmtime_adj(X509_getm_notAfter(again.get()), 400 * 86400L);
    X509_sign(again.get(), c.key.get(), EVP_sha256());
    return again;
  }();
};

const Roots& roots() {
  static const Roots r;
  return r;
}

// A leaf issued by `issuer` (a real signature), to verify through the stores.
X509Ptr leaf_signed_by(const Identity& issuer) {
  return leaf_naming(X509_get_subject_name(issuer.cert.get()), issuer.key.get());
}

std::string damage_first_line(const std::string& pem, const std::string& line) {
  const std::size_t start = pem.find('\n') + 1;
  return pem.substr(0, start) + line + pem.substr(pem.find('\n', start));
}

// The PEM of `cert` with the DER cut to `keep` bytes or extended by `extra`.
std::string reencoded(X509* cert, std::ptrdiff_t keep, const Der& extra = {}) {
  Der der = der_of(cert);
  if (keep >= 0) der.resize(static_cast<std::size_t>(keep));
  der.insert(der.end(), extra.begin(), extra.end());
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio(mem, "CERTIFICATE", "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(mem);
  return text;
}

TEST(DefaultVerifyPathsTest, AnswersLikeTheEagerStoreForEveryKindOfFile) {
  const Roots& r = roots();
  const std::string a = pem_of(r.a.cert.get());
  const std::string b_expired = pem_of(r.b_expired.cert.get());
  const std::string b_current = pem_of(r.b_current.cert.get());
  const std::string c = pem_of(r.c.cert.get());
  const std::string c_again = pem_of(r.c_again.get());
  std::string crlf;
  for (char ch : a) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);

  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: SSL_CERT_FILE names a missing file
    CaFileLoading loading;
  };
  const Case cases[] = {
      {"bundle", a + b_expired + b_current + c + c_again, CaFileLoading::Lazy},
      {"bundle in another order", c_again + b_current + a + c + b_expired, CaFileLoading::Lazy},
      {"comments between blocks", "# A\n" + a + "\n# B\n" + b_current, CaFileLoading::Lazy},
      {"a certificate twice", a + a + c, CaFileLoading::Lazy},
      {"empty file", "", CaFileLoading::Lazy},
      {"missing file", std::nullopt, CaFileLoading::Eager},
      {"damaged base64 in the second block", a + damage_first_line(c, std::string(63, 'A') + "*"),
       CaFileLoading::Eager},
      {"truncated certificate", a + reencoded(r.c.cert.get(), 200), CaFileLoading::Eager},
      {"bytes after a certificate", a + reencoded(r.c.cert.get(), -1, {0x00, 0x00}),
       CaFileLoading::Eager},
      {"revocation list block", a + "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n",
       CaFileLoading::Eager},
      {"trusted certificate block",
       "-----BEGIN TRUSTED CERTIFICATE-----\n" +
           a.substr(a.find('\n') + 1, a.find("-----END") - a.find('\n') - 1) +
           "-----END TRUSTED CERTIFICATE-----\n" + c,
       CaFileLoading::Eager},
      {"CR LF line ends", crlf, CaFileLoading::Eager},
      // The eager load's lines come from fgets: a read that begins with NUL
      // ends its input there, so C is not trusted.
      {"NUL line between blocks", a + std::string("\0\n", 2) + c, CaFileLoading::Eager},
      {"NUL after 254 characters of a comment", a + std::string(254, '#') + '\0' + "\n" + c,
       CaFileLoading::Eager},
      {"NUL inside a comment", a + "# a" + '\0' + "b\n" + c, CaFileLoading::Eager},
  };

  std::vector<const Identity*> signers = {&r.a, &r.b_current, &r.b_expired, &r.c};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string file = k.text ? dir.write("bundle.pem", *k.text) : dir.path() + "/missing";
    Contexts both = build_both(file, dir.path());
    EXPECT_EQ(both.loading, k.loading);
    // Ask twice: the second round meets what the first one added.
    for (int round = 0; round < 2; ++round) {
      for (const Identity* signer : signers) {
        X509Ptr leaf = leaf_signed_by(*signer);
        const Answer eager = ask(both.eager.get(), leaf.get());
        EXPECT_TRUE(eager == ask(both.lazy.get(), leaf.get()))
            << describe(X509_get_subject_name(signer->cert.get())) << ", round " << round;
      }
    }
  }
}

TEST(DefaultVerifyPathsTest, DecodesOnlyTheSubjectsAChainAsksFor) {
  const Roots& r = roots();
  TempDir dir;
  const std::string file =
      dir.write("bundle.pem", pem_of(r.a.cert.get()) + pem_of(r.b_expired.cert.get()) +
                                  pem_of(r.b_current.cert.get()) + pem_of(r.c.cert.get()));
  Contexts both = build_both(file, dir.path());
  ASSERT_EQ(both.loading, CaFileLoading::Lazy);
  EXPECT_EQ(objects_in(both.eager.get()), 4U);
  EXPECT_EQ(objects_in(both.lazy.get()), 0U);

  // Both certificates of B, the expired one too, come in on the first question.
  X509Ptr leaf = leaf_signed_by(r.b_current);
  const Answer first = ask(both.lazy.get(), leaf.get());
  EXPECT_EQ(first.verified, 1);
  EXPECT_EQ(first.certificates.size(), 2U);
  EXPECT_EQ(objects_in(both.lazy.get()), 2U);
  EXPECT_TRUE(first == ask(both.lazy.get(), leaf.get()));
  EXPECT_EQ(objects_in(both.lazy.get()), 2U);

  const Answer a = ask(both.lazy.get(), leaf_signed_by(r.a).get());
  EXPECT_EQ(a.verified, 1);
  EXPECT_EQ(objects_in(both.lazy.get()), 3U);
}

// A store is shared by every connection of a client; verifications may run on
// several threads at once and meet in the lookup.
TEST(DefaultVerifyPathsTest, ServesVerificationsOnSeveralThreadsAtOnce) {
  const Roots& r = roots();
  TempDir dir;
  const std::string file =
      dir.write("bundle.pem",
                pem_of(r.a.cert.get()) + pem_of(r.b_current.cert.get()) + pem_of(r.c.cert.get()));
  Contexts both = build_both(file, dir.path());
  ASSERT_EQ(both.loading, CaFileLoading::Lazy);
  std::vector<X509Ptr> leaves;
  for (const Identity* signer : {&r.a, &r.b_current, &r.c})
    leaves.push_back(leaf_signed_by(*signer));

  std::vector<int> verified(4 * leaves.size(), 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t i = 0; i < leaves.size(); ++i) {
        verified[t * leaves.size() + i] =
            ask(both.lazy.get(), leaves[(i + t) % leaves.size()].get()).verified;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(verified.begin(), verified.end(), 1), static_cast<long>(verified.size()));
  EXPECT_EQ(objects_in(both.lazy.get()), 3U);

  // Many certificates of one subject, of which only the last is valid: a
  // verification that met the subject half added would see expired copies
  // only. Each context is fresh, so its first verifications race.
  std::string copies;
  for (long serial = 1; serial <= 30; ++serial) {
    X509Ptr expired(X509_dup(r.b_current.cert.get()));
    ASN1_INTEGER_set(X509_get_serialNumber(expired.get()), 7000 + serial);
    X509_gmtime_adj(X509_getm_notBefore(expired.get()), -60 * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(expired.get()), -30 * 86400L);
    X509_sign(expired.get(), r.b_current.key.get(), EVP_sha256());
    copies += pem_of(expired.get());
  }
  const std::string many = dir.write("many.pem", copies + pem_of(r.b_current.cert.get()));
  X509Ptr leaf = leaf_signed_by(r.b_current);
  constexpr int kContexts = 40;
  constexpr int kThreads = 8;
  int failed = 0;
  for (int round = 0; round < kContexts; ++round) {
    Contexts fresh = build_both(many, dir.path());
    ASSERT_EQ(fresh.loading, CaFileLoading::Lazy);
    std::vector<int> codes(kThreads, -1);
    std::vector<std::thread> racers;
    for (int t = 0; t < kThreads; ++t) {
      racers.emplace_back([&, t] { codes[t] = ask(fresh.lazy.get(), leaf.get()).verify_error; });
    }
    for (auto& th : racers) th.join();
    failed += static_cast<int>(
        std::count_if(codes.begin(), codes.end(), [](int code) { return code != X509_V_OK; }));
    EXPECT_EQ(objects_in(fresh.lazy.get()), 31U);
  }
  EXPECT_EQ(failed, 0) << "of " << kContexts * kThreads << " verifications";
}

// A pipe that carries `text` and ends, as `<(cat file)` gives one: the read
// end is named through /proc/self/fd, the bytes come from a thread.
class Pipe {
 public:
  explicit Pipe(std::string text) : text_(std::move(text)) {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    writer_ = std::thread([this] {
      std::string_view rest = text_;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds_[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds_[1]);
    });
  }
  ~Pipe() {
    ::close(fds_[0]);  // a reader that stopped early lets the writer finish
    writer_.join();
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

 private:
  std::string text_;
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

// A CA file that can be read only once is read once, and the eager load gets
// every byte of it, whatever the index would have made of them.
TEST(DefaultVerifyPathsTest, ReadsAStreamOnceAndLoadsItAsTheEagerLoadLoadsTheSameFile) {
  ::signal(SIGPIPE, SIG_IGN);
  const Roots& r = roots();
  const std::string a = pem_of(r.a.cert.get());
  const std::string b = pem_of(r.b_current.cert.get());
  const std::string c = pem_of(r.c.cert.get());
  std::string crlf;
  for (char ch : a) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  std::string trusted = a;
  trusted.replace(trusted.find("BEGIN CERTIFICATE"), 17, "BEGIN TRUSTED CERTIFICATE");
  trusted.replace(trusted.find("END CERTIFICATE"), 15, "END TRUSTED CERTIFICATE");
  std::string long_comment;
  while (long_comment.size() <= 17 * 1024 * 1024) long_comment += std::string(1023, '#') + "\n";

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"bundle", a + b + c},
      {"CR LF line ends", crlf + c},
      {"trusted certificate block", trusted + c},
      {"no final line end", a + c.substr(0, c.size() - 1)},
      {"dashes in a comment", "# ----- roots -----\n" + a + c},
      {"NUL line between blocks", a + std::string("\0\n", 2) + c},
      {"more than the index reads", long_comment + c},
      {"empty", ""},
  };
  std::vector<const Identity*> signers = {&r.a, &r.b_current, &r.c};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    const std::string file = dir.write("bundle.pem", k.text);
    Pipe pipe(k.text);
    Contexts both = build_both(file, dir.path(), pipe.path());
    EXPECT_EQ(both.loading, CaFileLoading::Stream);
    for (const Identity* signer : signers) {
      X509Ptr leaf = leaf_signed_by(*signer);
      const Answer eager = ask(both.eager.get(), leaf.get());
      EXPECT_TRUE(eager == ask(both.lazy.get(), leaf.get()))
          << describe(X509_get_subject_name(signer->cert.get()));
    }
  }
}

// A FIFO that nobody writes to: without a writer it is empty at once; with a
// writer that never writes, the read gives up at its limit and the context is
// not built.
TEST(DefaultVerifyPathsTest, AFifoWithoutAWriterIsEmptyAndAStalledOneTimesOut) {
  TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = dir.write("empty.pem", "");
  {
    Contexts both = build_both(empty, dir.path(), fifo);
    EXPECT_EQ(both.loading, CaFileLoading::Stream);
    X509Ptr leaf = leaf_signed_by(roots().a);
    EXPECT_TRUE(ask(both.eager.get(), leaf.get()) == ask(both.lazy.get(), leaf.get()));
  }

  init_openssl();
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // holds a write end, silent
  ASSERT_GE(writer, 0);
  std::lock_guard guard(environment_lock());
  const auto saved_file = environment_value_locked("SSL_CERT_FILE");
  set_env("SSL_CERT_FILE", fifo);
  CtxPtr ctx(SSL_CTX_new(TLS_method()));
  const VerifyPathsResult stalled =
      set_default_verify_paths(ctx.get(), std::chrono::milliseconds(200));
  set_env("SSL_CERT_FILE", saved_file);
  ::close(writer);
  EXPECT_TRUE(stalled.timed_out);
  EXPECT_EQ(stalled.status, 0);
  EXPECT_EQ(stalled.loading, CaFileLoading::Stream);
}

// A CA certificate with the given subject and key, issued by `issuer` (self
// when null), with or without a subject key identifier.
X509Ptr ca_certificate(const char* subject, EVP_PKEY* key, const Identity* issuer, long from_days,
                       long to_days, bool key_id = true) {
  static long serial = 5000;
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), to_days * 86400);
  X509_set_pubkey(x.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer->cert.get() : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, signer, x.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (nid == NID_subject_key_identifier && !key_id) continue;
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  }
  X509_sign(x.get(), issuer != nullptr ? issuer->key.get() : key, EVP_sha256());
  return x;
}

std::string hashed_name(X509* cert, int suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(cert), suffix);
  return name;
}

// Certificates that the hashed directory brings in never hide the file's
// certificates of the same subject: in the eager store those are there first.
TEST(DefaultVerifyPathsTest, TheFilesCertificatesOfASubjectComeBeforeTheDirectorysOnes) {
  PkeyPtr s_key(EVP_EC_gen("P-256"));
  PkeyPtr other_key(EVP_EC_gen("P-256"));
  PkeyPtr u_key(EVP_EC_gen("P-256"));
  Identity s{ca_certificate("Hidden Root S", s_key.get(), nullptr, -1, 30), nullptr};
  EVP_PKEY_up_ref(s_key.get());
  s.key.reset(s_key.get());
  X509Ptr s_expired = ca_certificate("Hidden Root S", s_key.get(), nullptr, -60, -30);
  X509Ptr impostor = ca_certificate("Hidden Root S", other_key.get(), nullptr, -1, 30, false);
  Identity u{ca_certificate("Hidden Intermediate U", u_key.get(), &s, -1, 30), nullptr};
  EVP_PKEY_up_ref(u_key.get());
  u.key.reset(u_key.get());
  X509Ptr leaf_of_u = leaf_signed_by(u);
  X509Ptr leaf_of_s = leaf_signed_by(s);

  struct Case {
    const char* name;
    std::string file;
    std::string entry;   // the directory's entry for U's subject
    bool dir_is_a_file;  // SSL_CERT_DIR names a PEM file of the entry's content
  };
  const Case cases[] = {
      {"the entry for U brings an expired S", pem_of(s.cert.get()),
       pem_of(u.cert.get()) + pem_of(s_expired.get()), false},
      {"the entry for U brings the real S, the file an S with another key", pem_of(impostor.get()),
       pem_of(u.cert.get()) + pem_of(s.cert.get()), false},
      {"SSL_CERT_DIR names a file", pem_of(s.cert.get()),
       pem_of(u.cert.get()) + pem_of(s_expired.get()), true},
  };
  // The order of verifications on one context: U's chain first or S's leaf.
  const std::vector<std::vector<X509*>> orders = {{leaf_of_u.get(), leaf_of_s.get()},
                                                  {leaf_of_s.get(), leaf_of_u.get()},
                                                  {leaf_of_u.get(), leaf_of_u.get()}};
  for (const Case& k : cases) {
    for (std::size_t o = 0; o < orders.size(); ++o) {
      SCOPED_TRACE(std::string(k.name) + ", order " + std::to_string(o));
      TempDir dir;
      const std::string file = dir.write("bundle.pem", k.file);
      fs::create_directory(dir.path() + "/hashed");
      dir.write("hashed/" + hashed_name(u.cert.get(), 0), k.entry);
      const std::string dir_value =
          k.dir_is_a_file ? dir.write("dir.pem", k.entry) : dir.path() + "/hashed";
      Contexts both = build_both(file, dir_value);
      ASSERT_EQ(both.loading, CaFileLoading::Lazy);
      for (X509* leaf : orders[o]) {
        const Answer eager = ask(both.eager.get(), leaf);
        const Answer lazy = ask(both.lazy.get(), leaf);
        EXPECT_TRUE(eager == lazy)
            << "eager " << eager.verify_error << " at " << eager.error_depth << ", lazy "
            << lazy.verify_error << " at " << lazy.error_depth << " issuer " << eager.issuer_found
            << "/" << lazy.issuer_found << " certs " << eager.certificates.size() << "/"
            << lazy.certificates.size() << " chain " << eager.chain.size() << "/"
            << lazy.chain.size() << " err " << eager.queued_error << "/" << lazy.queued_error;
      }
    }
  }
}
}  // namespace
}  // namespace sq::tls
