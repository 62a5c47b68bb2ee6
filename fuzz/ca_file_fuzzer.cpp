// The lazy CA-file lookup against OpenSSL's eager load. The input builds a CA
// file (pieces of arbitrary bytes and PEM blocks of a fixed set of
// certificates), a hashed directory of arbitrary entries (several
// certificates per entry, under any certificate's subject hash) and an order
// in which chains are verified. The eager context loads the file with
// SSL_CTX_set_default_verify_paths (a stdio file, the eager load's own line
// reader); the lazy one with set_default_verify_paths, from the same file or
// from a pipe that carries its bytes. Both must give the same outcome, error,
// depth, chain and error queue for every verification, in that order on one context each.
//
// Pieces of raw DER go through certificate_subject as well: what it accepts,
// d2i_X509 must decode whole, with the same subject.
//
// Input: a list of operations, each a byte then its operands:
//   0 k        the PEM block of certificate k
//   1 n bytes  n raw bytes
//   2 k        start a directory entry under certificate k's subject hash;
//              blocks and bytes go there until the next entry
//   3 k        verify leaf k (its chain from the stores)
//   4 n bytes  n raw bytes as DER for certificate_subject
//   5          lazy side reads the file through a pipe
//   6          back to the file

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "retrieval/tls/ca_file_index.h"
#include "retrieval/tls/default_verify_paths.h"
#include "retrieval/tls/tls_context.h"

namespace {

namespace fs = std::filesystem;

struct Cert {
  X509* cert;
  EVP_PKEY* key;
};

EVP_PKEY* new_key() { return EVP_EC_gen("P-256"); }

X509* make(const char* subject, const Cert* issuer, EVP_PKEY* key, long from_days, long to_days,
           bool ca, bool key_id) {
  X509* x = X509_new();
  static long serial = 1;
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject), -1, -1, 0);
  X509_set_issuer_name(
      x, issuer != nullptr ? X509_get_subject_name(issuer->cert) : X509_get_subject_name(x));
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer != nullptr ? issuer->cert : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    if (X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value)) {
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    }
  };
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  if (ca) add(NID_key_usage, "critical,keyCertSign,cRLSign");
  if (key_id) add(NID_subject_key_identifier, "hash");
  X509_sign(x, issuer != nullptr ? issuer->key : key, EVP_sha256());
  return x;
}

// The certificates the input picks from: a root S with its key rolled over
// and an expired copy, an impostor S with another key and no key identifier,
// an intermediate U under S, another root E, and leaves under each.
struct Pool {
  std::vector<Cert> certs;  // blocks for files and entries
  std::vector<X509*> leaves;
  Pool() {
    EVP_PKEY* s_key = new_key();
    EVP_PKEY* s2_key = new_key();
    EVP_PKEY* other_key = new_key();
    EVP_PKEY* u_key = new_key();
    EVP_PKEY* e_key = new_key();
    Cert s{make("Fuzz Root S", nullptr, s_key, -1, 30, true, true), s_key};
    Cert s_expired{make("Fuzz Root S", nullptr, s_key, -60, -30, true, true), s_key};
    Cert s_rolled{make("Fuzz Root S", nullptr, s2_key, -1, 30, true, true), s2_key};
    Cert impostor{make("Fuzz Root S", nullptr, other_key, -1, 30, true, false), other_key};
    Cert u{make("Fuzz Intermediate U", &s, u_key, -1, 30, true, true), u_key};
    Cert u_rolled{make("Fuzz Intermediate U", &s_rolled, u_key, -1, 30, true, true), u_key};
    Cert e{make("Fuzz Root E", nullptr, e_key, -1, 30, true, true), e_key};
    Cert e_expired{make("Fuzz Root E", nullptr, e_key, -60, -30, true, true), e_key};
    certs = {s, s_expired, s_rolled, impostor, u, u_rolled, e, e_expired};
    keys = {s_key, s2_key, other_key, u_key, e_key};
    for (const Cert* issuer : {&s, &s_rolled, &u, &e}) {
      EVP_PKEY* own = new_key();
      leaves.push_back(make("leaf.test", issuer, own, -1, 30, false, true));
      EVP_PKEY_free(own);
    }
  }
  ~Pool() {
    for (const Cert& c : certs) X509_free(c.cert);
    for (X509* leaf : leaves) X509_free(leaf);
    for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  std::vector<EVP_PKEY*> keys;
};

const Pool& pool() {
  static const Pool p;
  return p;
}

std::string pem_of(X509* cert) {
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(mem);
  return text;
}

std::vector<unsigned char> der_of(X509* cert) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::vector<unsigned char> der(out, out + (n > 0 ? n : 0));
  OPENSSL_free(out);
  return der;
}

struct Outcome {
  int verified;
  int error;
  int depth;
  std::vector<std::vector<unsigned char>> chain;
  unsigned long queued_error = 0;  // what the verification left on the error queue
  bool operator==(const Outcome&) const = default;
};

Outcome verify(SSL_CTX* ctx, X509* leaf) {
  X509_STORE_CTX* sctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(sctx, SSL_CTX_get_cert_store(ctx), leaf, nullptr);
  Outcome o{X509_verify_cert(sctx),
            X509_STORE_CTX_get_error(sctx),
            X509_STORE_CTX_get_error_depth(sctx),
            {}};
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(sctx)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) o.chain.push_back(der_of(sk_X509_value(chain, i)));
  }
  X509_STORE_CTX_free(sctx);
  o.queued_error = ERR_peek_error();
  ERR_clear_error();
  return o;
}

void check_subject_walk(std::string_view bytes) {
  sq::fuzz::ExactCopy copy(bytes);
  const auto der =
      std::span(reinterpret_cast<const unsigned char*>(copy.view().data()), copy.view().size());
  const auto subject = sq::tls::certificate_subject(der);
  if (!subject) return;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  SQ_FUZZ_CHECK(cert != nullptr);
  SQ_FUZZ_CHECK(p == der.data() + der.size());
  const unsigned char* q = subject->data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &q, static_cast<long>(subject->size()));
  SQ_FUZZ_CHECK(name != nullptr);
  SQ_FUZZ_CHECK(X509_NAME_cmp(name, X509_get_subject_name(cert)) == 0);
  X509_NAME_free(name);
  X509_free(cert);
  ERR_clear_error();
}

const std::string& work_dir() {
  static const std::string dir = [] {
    std::string templ = (fs::temp_directory_path() / "sq-ca-file-fuzz-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

SSL_CTX* eager_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  SQ_FUZZ_CHECK(SSL_CTX_set_default_verify_paths(ctx) == 1);
  return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = [] {
    sq::tls::init_openssl();
    ::signal(SIGPIPE, SIG_IGN);  // the lazy side may stop reading the pipe early
    pool();
    return true;
  }();
  (void)ready;
  const Pool& p = pool();
  sq::fuzz::Choices in(data, size);

  std::string file;
  std::vector<std::pair<X509*, std::string>> entries;  // subject of, content
  std::string* target = &file;
  std::vector<std::size_t> order;
  bool through_pipe = false;
  while (!in.empty()) {
    switch (in.byte() % 7) {
      case 0:
        *target += pem_of(p.certs[in.below(p.certs.size())].cert);
        break;
      case 1:
        *target += in.take(in.byte());
        break;
      case 2:
        entries.emplace_back(p.certs[in.below(p.certs.size())].cert, std::string());
        target = &entries.back().second;
        break;
      case 3:
        order.push_back(in.below(p.leaves.size()));
        break;
      case 4:
        check_subject_walk(in.take(in.u16() % 2048));
        break;
      case 5:
        through_pipe = true;
        break;
      default:
        through_pipe = false;
        break;
    }
  }
  if (order.empty()) {
    for (std::size_t i = 0; i < p.leaves.size(); ++i) order.push_back(i);
  }

  const std::string dir = work_dir() + "/hashed";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir);
  const std::string file_path = work_dir() + "/bundle.pem";
  std::ofstream(file_path, std::ios::binary) << file;
  for (auto& [cert, content] : entries) {
    char name[32];
    const unsigned long hash = X509_subject_name_hash(cert);
    for (int suffix = 0;; ++suffix) {
      std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
      if (!fs::exists(dir + name)) break;
    }
    std::ofstream(dir + name, std::ios::binary) << content;
  }

  ::setenv("SSL_CERT_FILE", file_path.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  SSL_CTX* eager = eager_context();

  int fds[2] = {-1, -1};
  std::thread writer;
  if (through_pipe) {
    SQ_FUZZ_CHECK(::pipe2(fds, O_CLOEXEC) == 0);
    const std::string via = "/proc/self/fd/" + std::to_string(fds[0]);
    ::setenv("SSL_CERT_FILE", via.c_str(), 1);
    writer = std::thread([&] {
      std::string_view rest = file;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fds[1]);
    });
  }
  SSL_CTX* lazy = SSL_CTX_new(TLS_method());
  const sq::tls::VerifyPathsResult loaded = sq::tls::set_default_verify_paths(lazy);
  if (fds[0] >= 0) ::close(fds[0]);
  if (writer.joinable()) writer.join();
  SQ_FUZZ_CHECK(loaded.status == 1);
  SQ_FUZZ_CHECK(!through_pipe || loaded.loading == sq::tls::CaFileLoading::Stream);

  for (std::size_t leaf : order) {
    const Outcome a = verify(eager, p.leaves[leaf]);
    const Outcome b = verify(lazy, p.leaves[leaf]);
    if (!(a == b) && std::getenv("SQ_FUZZ_DEBUG")) {
      std::fprintf(stderr, "leaf %zu: eager %d/%d/%d/%zu lazy %d/%d/%d/%zu pipe %d loading %d\n",
                   leaf, a.verified, a.error, a.depth, a.chain.size(), b.verified, b.error, b.depth,
                   b.chain.size(), through_pipe, static_cast<int>(loaded.loading));
      std::fprintf(stderr, "file: %zu bytes, %zu entries\n", file.size(), entries.size());
    }
    SQ_FUZZ_CHECK(a == b);
  }
  SSL_CTX_free(eager);
  SSL_CTX_free(lazy);
  ERR_clear_error();
  return 0;
}
