#include "retrieval/tls/default_verify_paths.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/allocation_failure.h"
#include "retrieval/tls/ca_file_index.h"

namespace sq::tls {
namespace {

// A bundle larger than this is loaded the ordinary way.
constexpr std::size_t kMaxIndexedFileBytes = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

struct ObjectFree {
  void operator()(X509_OBJECT* o) const { X509_OBJECT_free(o); }
};
using ObjectPtr = std::unique_ptr<X509_OBJECT, ObjectFree>;

// The lookup's data: the index, which of its certificates are already in the
// store, and the store in which the hashed-directory and default-store
// lookups load what they find. Verifications on several threads may share one
// store; `lock` makes one lookup at a time.
struct LazyCaFile {
  LazyCaFile(CaFileIndex i, X509_STORE* others_store)
      : index(std::move(i)), added(index.size(), false), others(others_store) {}
  ~LazyCaFile() { X509_STORE_free(others); }
  LazyCaFile(const LazyCaFile&) = delete;
  LazyCaFile& operator=(const LazyCaFile&) = delete;

  CaFileIndex index;
  std::mutex lock;
  std::vector<bool> added;
  X509_STORE* others;
  std::vector<X509_LOOKUP*> other_lookups;  // owned by `others`, in OpenSSL's order
};

LazyCaFile* lazy_file(X509_LOOKUP* lookup) {
  return static_cast<LazyCaFile*>(X509_LOOKUP_get_method_data(lookup));
}

// A store object for a certificate, holding a reference of its own.
ObjectPtr object_of(X509* cert) {
  ObjectPtr object(X509_OBJECT_new());
  if (!object || !X509_OBJECT_set1_X509(object.get(), cert)) {
    report_allocation_failure(sizeof(void*));
  }
  return object;
}

// Decodes the file's certificates with this subject that are not in the
// store yet, in file order. The index decodes only what d2i_X509 decodes, so
// a certificate that does not decode now, or whose key does not, lacks memory:
// that is the process's allocation failure, not a certificate the store lacks.
void take_file_certificates(LazyCaFile& file, const X509_NAME* name, std::vector<ObjectPtr>& out) {
  for (std::size_t position : file.index.find(name)) {
    if (file.added[position]) continue;
    file.added[position] = true;
    const auto der = file.index.der(position);
    const unsigned char* p = der.data();
    // Entries already queued (by the handshake) are kept; when there are
    // none, every entry after the decoding is the decoder's own.
    const bool queue_was_empty = ERR_peek_error() == 0;
    ERR_set_mark();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    bool out_of_memory = cert == nullptr;
    if (cert != nullptr && X509_get0_pubkey(cert) == nullptr) {
      // A key OpenSSL cannot decode stays undecoded in the eager store too.
      // A decoder that ran out of memory may say so on the queue.
      if (queue_was_empty) {
        for (unsigned long e; (e = ERR_get_error()) != 0;) {
          out_of_memory = out_of_memory || ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE;
        }
      } else {
        out_of_memory = ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE;
      }
      // The provider decoders drop their errors instead, a failed allocation's
      // among them: a key that decodes the second time lacked memory the first.
      if (!out_of_memory) {
        const unsigned char* q = der.data();
        X509* again = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
        out_of_memory = again == nullptr || X509_get0_pubkey(again) != nullptr;
        X509_free(again);
      }
    }
    ERR_pop_to_mark();
    if (out_of_memory) report_allocation_failure(der.size());
    out.push_back(object_of(cert));
    X509_free(cert);
  }
}

// Adds the objects to the store in one critical section, skipping those it
// holds already (as X509_STORE_add_cert does), so that another verification
// sees every certificate of a subject or none.
void publish(X509_STORE* store, std::vector<ObjectPtr>& objects) {
  if (objects.empty()) return;
  if (!X509_STORE_lock(store)) report_allocation_failure(sizeof(void*));
  STACK_OF(X509_OBJECT)* held = X509_STORE_get0_objects(store);
  for (ObjectPtr& object : objects) {
    if (X509_OBJECT_retrieve_match(held, object.get()) != nullptr) continue;
    if (sk_X509_OBJECT_push(held, object.get()) <= 0) {
      X509_STORE_unlock(store);
      report_allocation_failure(sizeof(void*));
    }
    (void)object.release();
  }
  X509_STORE_unlock(store);
  objects.clear();
}

// Empties the other lookups' store into `store`: for each subject met, the
// file's certificates of that subject first, as the eager store has them
// before anything the other lookups bring.
void move_from_others(LazyCaFile& file, X509_STORE* store) {
  std::vector<ObjectPtr> found;
  if (!X509_STORE_lock(file.others)) report_allocation_failure(sizeof(void*));
  STACK_OF(X509_OBJECT)* held = X509_STORE_get0_objects(file.others);
  while (sk_X509_OBJECT_num(held) > 0) found.emplace_back(sk_X509_OBJECT_shift(held));
  X509_STORE_unlock(file.others);

  std::vector<ObjectPtr> batch;
  for (ObjectPtr& object : found) {
    if (X509* cert = X509_OBJECT_get0_X509(object.get())) {
      take_file_certificates(file, X509_get_subject_name(cert), batch);
    }
    batch.push_back(std::move(object));
  }
  publish(store, batch);
}

// Answers as the store itself answers a subject it holds: with the first
// match in its own order, without a reference of its own (the caller takes
// one, as the hashed-directory lookup relies on).
int answer_from_store(X509_STORE* store, X509_LOOKUP_TYPE type, const X509_NAME* name,
                      X509_OBJECT* ret) {
  if (!X509_STORE_lock(store)) return 0;
  X509_OBJECT* held = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type,
                                                      const_cast<X509_NAME*>(name));
  int answered = 0;
  if (held != nullptr && type == X509_LU_X509) {
    X509* cert = X509_OBJECT_get0_X509(held);
    if (X509_OBJECT_set1_X509(ret, cert)) {
      X509_free(cert);
      answered = 1;
    }
  } else if (held != nullptr && type == X509_LU_CRL) {
    X509_CRL* crl = X509_OBJECT_get0_X509_CRL(held);
    if (X509_OBJECT_set1_X509_CRL(ret, crl)) {
      X509_CRL_free(crl);
      answered = 1;
    }
  }
  X509_STORE_unlock(store);
  return answered;
}

// Runs one of the other lookups against their own store and tells whether it
// answered. Lookups answer with an object that holds no reference of its own,
// so the answer is let go of without dropping one. A lookup may load
// certificates of the subject and still not answer (the default store stops
// at a file it cannot read): the store keeps them, but this question goes
// unanswered, as it does in the eager store.
bool ask_other(X509_LOOKUP* other, X509_LOOKUP_TYPE type, const X509_NAME* name) {
  X509_OBJECT* answer = X509_OBJECT_new();
  if (answer == nullptr) report_allocation_failure(sizeof(void*));
  const bool answered = X509_LOOKUP_by_subject(other, type, const_cast<X509_NAME*>(name), answer);
  if (X509_OBJECT_get_type(answer) != X509_LU_NONE) X509_OBJECT_up_ref_count(answer);
  X509_OBJECT_free(answer);
  return answered;
}

int get_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                   X509_OBJECT* ret) {
  LazyCaFile* file = lazy_file(lookup);
  if (file == nullptr || name == nullptr || (type != X509_LU_X509 && type != X509_LU_CRL)) {
    return 0;
  }
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (store == nullptr) return 0;
  // Decoding the file's certificates leaves nothing on the error queue (the
  // eager load decoded them while the context was built); what the other
  // lookups leave there stays, as it does in the eager store.
  std::lock_guard guard(file->lock);
  int answered = 0;
  if (type == X509_LU_X509) {
    // OpenSSL asks only while the store holds no certificate of the subject;
    // another verification may have brought one in since.
    answered = answer_from_store(store, type, name, ret);
    if (!answered) {
      std::vector<ObjectPtr> batch;
      take_file_certificates(*file, name, batch);
      publish(store, batch);
      answered = answer_from_store(store, type, name, ret);
    }
  }
  // The file holds no CRLs (the index refuses them); for those, and for a
  // subject the file lacks, the other lookups in turn. One that answers, in
  // the eager store, answers with the first match of that store, which is
  // where its finds have now been moved.
  for (std::size_t i = 0; !answered && i < file->other_lookups.size(); ++i) {
    const bool found = ask_other(file->other_lookups[i], type, name);
    move_from_others(*file, store);
    answered = found ? answer_from_store(store, type, name, ret) : 0;
  }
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

// The hashed-directory and default-store lookups, configured as
// X509_STORE_set_default_paths configures them.
bool add_other_lookups(X509_STORE* store, std::vector<X509_LOOKUP*>* added) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup == nullptr) return false;
  X509_LOOKUP_add_dir(lookup, nullptr, X509_FILETYPE_DEFAULT);
  if (added != nullptr) added->push_back(lookup);
  lookup = X509_STORE_add_lookup(store, X509_LOOKUP_store());
  if (lookup == nullptr) return false;
  X509_LOOKUP_add_store(lookup, nullptr);
  if (added != nullptr) added->push_back(lookup);
  return true;
}

// --- Reading the file -------------------------------------------------------

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole of a regular file of at most kMaxIndexedFileBytes, read from the
// descriptor that was checked; nullopt when it cannot be read or grows past
// the limit meanwhile.
std::optional<std::string> read_regular(int fd, std::size_t expected) {
  std::string text;
  text.reserve(expected + 1);
  for (;;) {
    const std::size_t have = text.size();
    text.resize(have + kReadChunk);
    const ssize_t n = ::read(fd, text.data() + have, kReadChunk);
    text.resize(have + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > kMaxIndexedFileBytes) return std::nullopt;
    if (n == 0) return text;
  }
}

// A stream read without blocking past a deadline: a read first, a wait only
// while the read says it would block.
struct StreamSource {
  int fd;
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;
};

ssize_t read_stream(void* cookie, char* buf, size_t size) {
  auto* s = static_cast<StreamSource*>(cookie);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= s->deadline) {
      s->timed_out = true;
      errno = ETIMEDOUT;
      return -1;
    }
    const ssize_t n = ::read(s->fd, buf, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(s->deadline - now).count();
    pollfd p{s->fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
  }
}

// What X509_STORE_set_default_paths does, with the CA file read from
// `in` (nothing when null) instead of opened by name: the file's certificates
// and CRLs through the PEM reader, then the other two lookups.
int load_default_paths(SSL_CTX* ctx, FILE* in) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (X509_STORE_add_lookup(store, X509_LOOKUP_file()) == nullptr) return 0;
  if (in != nullptr) {
    if (BIO* bio = BIO_new_fp(in, BIO_NOCLOSE)) {
      // An empty pass phrase, as the eager load gives: never a prompt.
      STACK_OF(X509_INFO)* infos =
          PEM_X509_INFO_read_bio(bio, nullptr, nullptr, const_cast<char*>(""));
      BIO_free(bio);
      for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos, i);
        if (info->x509 != nullptr && !X509_STORE_add_cert(store, info->x509)) break;
        if (info->crl != nullptr && !X509_STORE_add_crl(store, info->crl)) break;
      }
      sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
  }
  if (!add_other_lookups(store, nullptr)) return 0;
  ERR_clear_error();
  return 1;
}

VerifyPathsResult load_stream(SSL_CTX* ctx, int fd, std::chrono::milliseconds limit) {
  StreamSource source{fd, std::chrono::steady_clock::now() + limit};
  const cookie_io_functions_t io{read_stream, nullptr, nullptr, nullptr};
  FILE* in = ::fopencookie(&source, "r", io);
  if (in == nullptr) report_allocation_failure(BUFSIZ);
  const int status = load_default_paths(ctx, in);
  ::fclose(in);
  if (source.timed_out) {
    ERR_clear_error();
    return {0, CaFileLoading::Stream, true};
  }
  return {status, CaFileLoading::Stream};
}

VerifyPathsResult load_eager(SSL_CTX* ctx) {
  return {SSL_CTX_set_default_verify_paths(ctx), CaFileLoading::Eager};
}

VerifyPathsResult load_lazy(SSL_CTX* ctx, CaFileIndex index) {
  X509_STORE* others = X509_STORE_new();
  if (others == nullptr) return {0, CaFileLoading::Lazy};
  auto file = std::make_unique<LazyCaFile>(std::move(index), others);
  if (!add_other_lookups(others, &file->other_lookups)) return {0, CaFileLoading::Lazy};

  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, lazy_file_method());
  if (lookup == nullptr) return {0, CaFileLoading::Lazy};
  delete lazy_file(lookup);  // a second call replaces the first call's index
  X509_LOOKUP_set_method_data(lookup, file.release());
  ERR_clear_error();
  return {1, CaFileLoading::Lazy};
}

}  // namespace

VerifyPathsResult set_default_verify_paths(SSL_CTX* ctx, std::chrono::milliseconds stream_limit) {
  if (lazy_file_method() == nullptr) return load_eager(ctx);
  const char* path = ::secure_getenv(X509_get_default_cert_file_env());
  if (path == nullptr) path = X509_get_default_cert_file();
  // Never blocks: a FIFO without a writer opens at once and reads as empty.
  Descriptor file{::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (file.fd < 0) return {load_default_paths(ctx, nullptr), CaFileLoading::Eager};
  struct stat st{};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return load_stream(ctx, file.fd, stream_limit);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIndexedFileBytes) return load_eager(ctx);
  auto text = read_regular(file.fd, static_cast<std::size_t>(st.st_size));
  if (!text) return load_eager(ctx);
  auto index = CaFileIndex::parse(*text);
  if (!index) return load_eager(ctx);
  return load_lazy(ctx, std::move(*index));
}

}  // namespace sq::tls
