#include "retrieval/tls/default_verify_paths.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/tls/ca_file_index.h"

namespace sq::tls {
namespace {

// A bundle larger than this is loaded the ordinary way.
constexpr std::size_t kMaxIndexedFileBytes = 16 * 1024 * 1024;

// The lookup's data: the index and which of its certificates are already in
// the store. Verifications on several threads may share one store.
struct LazyCaFile {
  explicit LazyCaFile(CaFileIndex i) : index(std::move(i)), added(index.size(), false) {}
  CaFileIndex index;
  std::mutex lock;
  std::vector<bool> added;
};

LazyCaFile* lazy_file(X509_LOOKUP* lookup) {
  return static_cast<LazyCaFile*>(X509_LOOKUP_get_method_data(lookup));
}

// Decodes and adds every certificate of the file with this subject, once.
void add_certificates(LazyCaFile& file, X509_STORE* store, const X509_NAME* name) {
  const std::vector<std::size_t> found = file.index.find(name);
  std::lock_guard guard(file.lock);
  for (std::size_t position : found) {
    if (file.added[position]) continue;
    file.added[position] = true;
    const auto der = file.index.der(position);
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
}

// Answers as the store itself answers a subject it holds: with the first
// match in its own order, without a reference of its own (the caller takes
// one, as the hashed-directory lookup relies on).
int answer_from_store(X509_STORE* store, const X509_NAME* name, X509_OBJECT* ret) {
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                                      const_cast<X509_NAME*>(name));
  X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
  int answered = 0;
  if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert)) {
    X509_free(cert);
    answered = 1;
  }
  X509_STORE_unlock(store);
  return answered;
}

int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* ret) {
  LazyCaFile* file = lazy_file(lookup);
  // The index holds certificates only (a file with CRLs is loaded whole).
  if (file == nullptr || type != X509_LU_X509 || name == nullptr) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (store == nullptr) return 0;
  // Whatever fails in here is this lookup's business, not the handshake's:
  // the eager load leaves nothing on the queue either.
  ERR_set_mark();
  add_certificates(*file, store, name);
  const int answered = answer_from_store(store, name, ret);
  ERR_pop_to_mark();
  return answered;
}

void free_lookup(X509_LOOKUP* lookup) {
  delete lazy_file(lookup);
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

// One method table for the process, made once and never changed.
X509_LOOKUP_METHOD* lazy_file_method() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("Load the CA file by subject");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, get_by_subject);
      X509_LOOKUP_meth_set_free(m, free_lookup);
    }
    return m;
  }();
  return method;
}

std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxIndexedFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// The file the eager lookup would load.
std::optional<CaFileIndex> index_ca_file() {
  const char* path = ::secure_getenv(X509_get_default_cert_file_env());
  if (path == nullptr) path = X509_get_default_cert_file();
  auto text = read_file(path);
  if (!text) return std::nullopt;
  return CaFileIndex::parse(*text);
}

}  // namespace

VerifyPathsResult set_default_verify_paths(SSL_CTX* ctx) {
  X509_LOOKUP_METHOD* method = lazy_file_method();
  auto index = method != nullptr ? index_ca_file() : std::nullopt;
  if (!index) return {SSL_CTX_set_default_verify_paths(ctx), CaFileLoading::Eager};

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, method);
  if (lookup == nullptr) return {0, CaFileLoading::Lazy};
  delete lazy_file(lookup);  // a second call replaces the first call's index
  X509_LOOKUP_set_method_data(lookup, new LazyCaFile(std::move(*index)));

  lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup == nullptr) return {0, CaFileLoading::Lazy};
  X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);

  lookup = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (lookup == nullptr) return {0, CaFileLoading::Lazy};
  X509_LOOKUP_add_store(lookup, nullptr);

  ERR_clear_error();
  return {1, CaFileLoading::Lazy};
}

}  // namespace sq::tls
