/*
 * Makes certificates at run time and plays the server side of TLS tests. A TestServer starts one
 * thread, which wraps its end of the connection in a Wire and hands it to run; run follows the
 * script and fills the report. No lock guards the report, so a test gets at it through finish,
 * which joins the thread first. On the client side, client_context creates the CA before it builds
 * the context.
 */
#include "retrieval/tls/testing/tls_test_support.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/environment.h"
#include "base/failure.h"

namespace sq::tls::testing {
namespace {

// Prints OpenSSL's queued errors before throwing, because the exception carries just the short
// label.
void check(bool ok, const char* what) {
  if (!ok) {
    ERR_print_errors_fp(stderr);
    throw std::runtime_error(what);
  }
}

// The values "hash" and "keyid" are computed from the certificates in ctx: the first from the
// subject's public key, the second from the issuer's key identifier. The public key therefore has
// to be set before this is called. X509_add_ext stores a copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer is what makes the certificate self-signed, and `ca` alone selects the extensions;
// wanted.self_signed is not consulted here.
Identity make_cert(const CertSpec& wanted, const Identity* issuer, bool ca) {
  static long serial = 1;
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  X509Ptr cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Offsets are seconds from now: -1 day gives -86400, and 30 days give 2592000. A negative
  // not_after_days yields a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), wanted.not_before_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), wanted.not_after_days * 86400L);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(wanted.common_name.c_str()), -1,
                             -1, 0);
  X509* signer_cert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signer_key = issuer ? issuer->key.get() : key.get();
  // For a self-signed certificate this copies its own subject, so the common name must already be
  // in place.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert));
  add_ext(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
  if (ca) {
    add_ext(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer_cert, NID_basic_constraints, "CA:FALSE");
    add_ext(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth");
    if (issuer) add_ext(cert.get(), signer_cert, NID_authority_key_identifier, "keyid");
    if (!wanted.subject_alt_names.empty()) {
      add_ext(cert.get(), signer_cert, NID_subject_alt_name, wanted.subject_alt_names);
    }
  }
  // The signature covers everything set above, so it comes last. X509_sign returns the signature's
  // length, hence the test for more than 0.
  check(X509_sign(cert.get(), signer_key, EVP_sha256()) > 0, "sign");
  return Identity{std::move(cert), std::move(key)};
}

// The caller frees the context. It holds its own references to the certificate and key, so the
// Identity keeps ownership of its pair.
SSL_CTX* server_context(const Identity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "server context");
  check(SSL_CTX_use_certificate(ctx, id.cert.get()) == 1, "server cert");
  check(SSL_CTX_use_PrivateKey(ctx, id.key.get()) == 1, "server key");
  return ctx;
}

// Reads application bytes until `want` bytes arrived or the peer stops.
std::string ssl_read_n(SSL* ssl, std::size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want) {
    std::size_t n = 0;
    // The request is capped at what is still missing: with 3 of 4 bytes in hand it asks for 1, and
    // anything further stays in the SSL object.
    if (SSL_read_ex(ssl, buf, std::min(sizeof buf, want - got.size()), &n) <= 0) break;
    got.append(buf, n);
  }
  return got;
}

// Each non-empty call produces at least one record of its own, which the scripts that send "pong"
// in pieces depend on.
void ssl_write_all(SSL* ssl, std::string_view data) {
  std::size_t n = 0;
  if (!data.empty()) SSL_write_ex(ssl, data.data(), data.size(), &n);
}

std::optional<std::string> sni_of(SSL* ssl) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

}  // namespace

// The server's end of the connection.
class TestServer::Wire {
 public:
  virtual ~Wire() = default;
  // Some bytes; empty at the end, on a failure, or after 10 s of silence.
  virtual std::string read_some() = 0;
  virtual void send(std::string_view data) = 0;
  // A BIO over the wire for the server's SSL, which owns it.
  virtual BIO* bio() = 0;
  virtual void close() = 0;

  // Discards what arrives. Since read_some also returns empty after its timeout, a client that
  // stays connected but silent cannot hold this loop forever.
  void wait_for_close() {
    while (!read_some().empty()) {
    }
  }
};

namespace {

class SocketWire final : public TestServer::Wire {
 public:
  explicit SocketWire(int fd) : fd_(fd) {
    // The timeouts belong to the socket, so they also bound the reads and writes OpenSSL makes
    // through bio().
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  std::string read_some() override {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  void send(std::string_view data) override {
    (void)::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }
  // BIO_NOCLOSE leaves the descriptor to close(); otherwise SSL_free would close it first and run
  // would close it again.
  BIO* bio() override { return BIO_new_socket(fd_, BIO_NOCLOSE); }
  void close() override { ::close(fd_); }

 private:
  int fd_;
};

// A BIO over the peer side of a MemoryTransport; reads block up to 10 s.
int peer_bio_read(BIO* b, char* out, int size) {
  // No retry flag is ever set on this BIO, so a read that yields 0 makes the SSL call fail instead
  // of reporting SSL_ERROR_WANT_READ.
  BIO_clear_retry_flags(b);
  auto* script = static_cast<net::testing::TransportScript*>(BIO_get_data(b));
  return static_cast<int>(script->peer_read(out, static_cast<std::size_t>(size)));
}

int peer_bio_write(BIO* b, const char* data, int size) {
  BIO_clear_retry_flags(b);
  auto* script = static_cast<net::testing::TransportScript*>(BIO_get_data(b));
  script->peer_write(std::string_view(data, static_cast<std::size_t>(size)));
  return size;
}

// OpenSSL flushes during the handshake and takes 0 as a failure, so flush must answer 1 although
// this BIO buffers nothing.
long peer_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int peer_bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* peer_bio_method() {
  // Built once and kept for the life of the process. Initialising a function-local static is
  // thread-safe, which matters because server threads call this.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "test peer");
    BIO_meth_set_read(m, peer_bio_read);
    BIO_meth_set_write(m, peer_bio_write);
    BIO_meth_set_ctrl(m, peer_bio_ctrl);
    BIO_meth_set_create(m, peer_bio_create);
    return m;
  }();
  return method;
}

class PeerWire final : public TestServer::Wire {
 public:
  explicit PeerWire(std::shared_ptr<net::testing::TransportScript> script)
      : script_(std::move(script)) {}
  std::string read_some() override {
    char buf[4096];
    return std::string(buf, script_->peer_read(buf, sizeof buf));
  }
  void send(std::string_view data) override { script_->peer_write(data); }
  // The BIO borrows the script pointer and has no destroy callback; script_ keeps the object alive
  // until run has freed the SSL and the wire goes away.
  BIO* bio() override {
    BIO* b = BIO_new(peer_bio_method());
    BIO_set_data(b, script_.get());
    return b;
  }
  void close() override { script_->peer_close(); }

 private:
  std::shared_ptr<net::testing::TransportScript> script_;
};

}  // namespace

Identity make_ca_identity(const std::string& common_name, long not_before_days,
                          long not_after_days) {
  return make_cert({common_name, "", not_before_days, not_after_days, true}, nullptr, true);
}

std::vector<unsigned char> der_of(X509* cert) {
  // Starting from null makes i2d_X509 allocate the buffer, which is released once its bytes are
  // copied.
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::vector<unsigned char> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

std::string pem_of(X509* cert) {
  BIO* mem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(mem, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(mem, &data);
  // The data is neither terminated nor owned: it points into the BIO's memory, so it is copied by
  // length before BIO_free.
  std::string text(data, static_cast<std::size_t>(n));
  BIO_free(mem);
  return text;
}

TestPki& TestPki::instance() {
  static TestPki pki;
  return pki;
}

TestPki::TestPki() {
  std::string templ = (std::filesystem::temp_directory_path() / "sq-tls-ca-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards.
  check(::mkdtemp(templ.data()) != nullptr, "mkdtemp");
  dir_ = templ;
  ca_ = make_cert({"spotquote test CA", "", -1, 365, true}, nullptr, true);
  ca_file_ = dir_ + "/ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  check(f != nullptr, "ca file");
  PEM_write_X509(f, ca_.cert.get());
  std::fclose(f);
  // Changing the environment while another thread reads it is a data race, so setenv runs under
  // the shared lock.
  std::lock_guard guard(environment_lock());
  ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
}

Identity TestPki::issue(const CertSpec& wanted) const {
  // A self_signed certificate does not chain to the test CA, which gives tests one that a client
  // trusting just that CA refuses.
  return make_cert(wanted, wanted.self_signed ? nullptr : &ca_, false);
}

const TlsContext& client_context() {
  // If the build throws, the static stays uninitialised and the next call tries again.
  static const TlsContext ctx = [] {
    TestPki::instance();
    auto built = TlsContext::build();
    if (!built) throw std::runtime_error("client context: " + debug_string(built.error()));
    return std::move(*built);
  }();
  return ctx;
}

// Script::Tunnel dereferences inner_, so it needs an inner identity. Ignoring SIGPIPE affects the
// whole process; it is needed because OpenSSL's socket BIO writes without the MSG_NOSIGNAL that
// SocketWire::send uses.
TestServer::TestServer(Identity identity, Script script, std::optional<Identity> inner)
    : identity_(std::move(identity)), inner_(std::move(inner)), script_(script) {
  // The server writes to clients that may have gone.
  ::signal(SIGPIPE, SIG_IGN);
}

// The thread uses this object's members, and destroying a joinable std::thread terminates the
// process, so it is joined first.
TestServer::~TestServer() { finish(); }

// Start a server once, through just one of serve_socket, serve_peer and listen: assigning to
// thread_ while it is still joinable terminates the process.
void TestServer::serve_socket(int fd) {
  thread_ = std::thread([this, fd] {
    SocketWire wire(fd);
    run(wire);
  });
}

void TestServer::serve_peer(std::shared_ptr<net::testing::TransportScript> script) {
  thread_ = std::thread([this, script = std::move(script)]() mutable {
    PeerWire wire(std::move(script));
    run(wire);
  });
}

std::uint16_t TestServer::listen(int family) {
  int lfd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(lfd >= 0, "socket");
  // Zeroing leaves the port at 0, so bind picks a free one, which getsockname reads back below.
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  check(::bind(lfd, reinterpret_cast<sockaddr*>(&ss), len) == 0, "bind");
  check(::listen(lfd, 4) == 0, "listen");
  check(::getsockname(lfd, reinterpret_cast<sockaddr*>(&ss), &len) == 0, "getsockname");
  std::uint16_t port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  // The socket is already listening, so a client may connect as soon as the port is returned, even
  // before this thread reaches accept4. That call has no timeout: finish waits until a client has
  // connected.
  thread_ = std::thread([this, lfd] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lfd);
    if (fd >= 0) {
      SocketWire wire(fd);
      run(wire);
    }
  });
  return port;
}

// Repeated calls return the same report. Call it after the server was started, since joined_ stays
// true and later calls skip the join.
const ServerReport& TestServer::finish() {
  if (!joined_ && thread_.joinable()) thread_.join();
  joined_ = true;
  return report_;
}

// The scripts without TLS return from the switch; the others share the handshake below and the
// cleanup at the end.
void TestServer::run(Wire& wire) {
  switch (script_) {
    case Script::NotTls:
      wire.read_some();
      wire.send("HTTP/1.1 400 Bad Request\r\n\r\n");
      wire.close();
      return;
    case Script::CloseMidHandshake:
      wire.read_some();
      wire.close();
      return;
    case Script::Silent:
      wire.wait_for_close();
      wire.close();
      return;
    case Script::PlainPong:
      // TCP may split the four bytes of "ping": "pi" and then "ng" take two rounds.
      while (report_.received.size() < 4) {
        std::string got = wire.read_some();
        if (got.empty()) break;
        report_.received += got;
      }
      wire.send("pong");
      wire.close();
      return;
    default:
      break;
  }

  SSL_CTX* ctx = server_context(identity_);
  SSL* ssl = SSL_new(ctx);
  BIO* bio = wire.bio();
  // With the same BIO on both sides, SSL_set_bio takes over a single reference, and SSL_free
  // releases it once.
  SSL_set_bio(ssl, bio, bio);
  bool ok = SSL_accept(ssl) == 1;
  // Recorded before the result is examined, so a refused handshake still reports the name the
  // client sent.
  report_.server_name = sni_of(ssl);
  report_.handshake_done = ok;
  if (!ok) {
    ERR_clear_error();
    // Keeping the wire open until the client closes lets it read what the server last sent, such
    // as an alert.
    wire.wait_for_close();
  } else if (script_ == Script::Echo) {
    char buf[4096];
    std::size_t n = 0;
    while (SSL_read_ex(ssl, buf, sizeof buf, &n) > 0) {
      report_.received.append(buf, n);
      ssl_write_all(ssl, std::string_view(buf, n));
    }
    // The loop ends on a close_notify and on a failure alike; the shutdown flag tells them apart.
    report_.saw_close_notify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    SSL_shutdown(ssl);
  } else if (script_ == Script::HandshakeOnly) {
    wire.wait_for_close();
  } else if (script_ == Script::Tunnel) {
    // The inner session reads and writes through the outer one.
    SSL_CTX* inner_ctx = server_context(*inner_);
    SSL* inner = SSL_new(inner_ctx);
    BIO* through = BIO_new(BIO_f_ssl());
    // BIO_NOCLOSE keeps the outer session out of the BIO's ownership: SSL_free(inner) frees the
    // BIO, while ssl remains usable for its own shutdown and the common cleanup.
    BIO_set_ssl(through, ssl, BIO_NOCLOSE);
    SSL_set_bio(inner, through, through);
    if (SSL_accept(inner) == 1) {
      // Replaces the outer name. If the inner handshake fails, the outer name stays and
      // handshake_done goes back to false.
      report_.server_name = sni_of(inner);
      report_.received = ssl_read_n(inner, 4);
      ssl_write_all(inner, "pong");
      SSL_shutdown(inner);
    } else {
      report_.handshake_done = false;
    }
    SSL_free(inner);
    SSL_CTX_free(inner_ctx);
    SSL_shutdown(ssl);
    ERR_clear_error();
  } else {
    report_.received = ssl_read_n(ssl, 4);
    if (script_ == Script::PongInRecordsThenCloseNotify ||
        script_ == Script::PongInRecordsThenAbruptClose) {
      // One call per letter puts each in its own record, so the client needs several record reads
      // for a single answer.
      for (const char* piece : {"p", "o", "n", "g"}) ssl_write_all(ssl, piece);
    } else {
      ssl_write_all(ssl, "pong");
    }
    if (script_ == Script::PongThenCloseNotify || script_ == Script::PongInRecordsThenCloseNotify) {
      SSL_shutdown(ssl);
    } else {
      // Quiet shutdown sends no close_notify, so the client sees just the bare end of the stream
      // from wire.close().
      SSL_set_quiet_shutdown(ssl, 1);
    }
  }
  // Freeing the SSL also frees its BIO, which still refers to the wire, so the wire is closed
  // afterwards.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  wire.close();
}

std::string expected_entry(unsigned long code, const std::optional<std::string>& function,
                           const std::string& file, std::uint32_t line,
                           const std::optional<std::string>& data) {
  std::string out = "Error { code: ";
  out += std::to_string(code);
  auto field = [&out](std::string_view label, std::string_view text) {
    out += ", ";
    out += label;
    out += ": \"";
    out += text;
    out += '"';
  };
  if (const char* lib = ERR_lib_error_string(code)) field("library", lib);
  if (function) field("function", *function);
  if (const char* why = ERR_reason_error_string(code)) field("reason", why);
  field("file", file);
  out += ", line: ";
  out += std::to_string(line);
  if (data) field("data", *data);
  out += " }";
  return out;
}

}  // namespace sq::tls::testing
