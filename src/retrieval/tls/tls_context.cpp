/*
 * Builds a configured SSL_CTX and manages its reference count through copies and moves. The build
 * runs in a fixed order: the probe publishes the certificate paths in the environment, OpenSSL is
 * initialised, and only then are the verify paths loaded, because that step reads what the probe
 * wrote. A step that fails after creation frees the half-configured context, so a caller receives
 * either a complete context or a ContextError.
 */
#include "retrieval/tls/tls_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "base/environment.h"
#include "retrieval/tls/default_verify_paths.h"
#include "retrieval/tls/trust_store_probe.h"

namespace sq::tls {
namespace {

constexpr std::uint64_t kInitFlags = OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_NO_ATEXIT;
static_assert(kInitFlags == 0x280000);

// OpenSSL 3's SSL_OP_ALL without SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, plus no
// compression and no SSLv3.
constexpr std::uint64_t kOptions = SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_NO_SSLv3 |
                                   SSL_OP_NO_COMPRESSION | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
                                   SSL_OP_TLSEXT_PADDING;
static_assert(kOptions == 0x82020050);
static_assert((SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) ==
              (SSL_OP_CRYPTOPRO_TLSEXT_BUG | SSL_OP_SAFARI_ECDHE_ECDSA_BUG |
               SSL_OP_TLSEXT_PADDING));

constexpr long kBaseMode =
    SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY;
static_assert(kBaseMode == 7);
static_assert(SSL_MODE_RELEASE_BUFFERS == 0x10);

// Governs TLS 1.2 and below; TLS 1.3 suites are configured separately and stay enabled. A "!"
// removes ciphers for good, so no later term could bring them back.
constexpr const char* kCipherList =
    "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

static_assert(SSL_CTRL_MODE == 33);
static_assert(SSL_CTRL_SET_MIN_PROTO_VERSION == 123);
static_assert(SSL_CTRL_SET_MAX_PROTO_VERSION == 124);
static_assert(TLS1_VERSION == 0x0301);

long connection_mode() {
  long mode = kBaseMode;
  // The version is asked of the library in use at run time, not taken from the headers. With the
  // flag added, 0x07 becomes 0x17.
  if (OpenSSL_version_num() >= 0x10001080UL) mode |= SSL_MODE_RELEASE_BUFFERS;
  return mode;
}

// Takes over the context and frees it. The queue is drained first, so the record holds what the
// failed call left there.
ContextError fail(SSL_CTX* ctx) {
  ContextError e(TlsError::normal(ErrorStack::drain()));
  SSL_CTX_free(ctx);
  return e;
}

}  // namespace

void init_openssl() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Initialisation may load the configuration named by OPENSSL_CONF.
    std::lock_guard guard(environment_lock());
    // NO_ATEXIT keeps OpenSSL from registering its own cleanup handler at process exit.
    OPENSSL_init_ssl(kInitFlags, nullptr);
  });
}

ContextError::ContextError(ContextError&&) noexcept = default;
ContextError& ContextError::operator=(ContextError&&) noexcept = default;
ContextError::~ContextError() = default;

void ContextError::debug(DebugWriter& w) const {
  std::visit([&](const auto& e) { e.debug(w); }, repr_);
}

void ContextError::summary(std::string& out) const {
  std::visit([&](const auto& e) { e.summary(out); }, repr_);
}

std::expected<TlsContext, ContextError> TlsContext::build() {
  ensure_trust_store_probed();
  init_openssl();

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) return std::unexpected(ContextError(TlsError::normal(ErrorStack::drain())));

  SSL_CTX_set_options(ctx, kOptions);
  SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, connection_mode(), nullptr);

  VerifyPathsResult loaded;
  {
    // SSL_CERT_FILE and SSL_CERT_DIR are read here.
    std::lock_guard guard(environment_lock());
    loaded = set_default_verify_paths(ctx);
  }
  // Checked before the status, because a timeout is reported as an IoError and not through
  // OpenSSL's error queue.
  if (loaded.timed_out) {
    SSL_CTX_free(ctx);
    return std::unexpected(ContextError(IoError::simple(IoErrorKind::TimedOut)));
  }
  if (loaded.status <= 0) return std::unexpected(fail(ctx));
  if (SSL_CTX_set_cipher_list(ctx, kCipherList) <= 0) return std::unexpected(fail(ctx));
  // With no callback, OpenSSL's own verdict on the chain stands.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The floor is TLS 1.0; a maximum of 0 means no ceiling, so the highest version the library
  // supports can be negotiated.
  if (SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_VERSION, nullptr) <= 0 ||
      SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, 0, nullptr) <= 0) {
    return std::unexpected(fail(ctx));
  }
  return TlsContext(ctx);
}

TlsContext::TlsContext(const TlsContext& other) noexcept : ctx_(other.ctx_) {
  // A moved-from object holds null, which SSL_CTX_up_ref does not accept, whereas SSL_CTX_free
  // ignores it.
  if (ctx_ != nullptr) SSL_CTX_up_ref(ctx_);
}

TlsContext& TlsContext::operator=(const TlsContext& other) noexcept {
  if (this != &other) {
    if (other.ctx_ != nullptr) SSL_CTX_up_ref(other.ctx_);
    SSL_CTX_free(ctx_);
    ctx_ = other.ctx_;
  }
  return *this;
}

TlsContext& TlsContext::operator=(TlsContext&& other) noexcept {
  // Without this check a self-move would free the context and leave null behind.
  if (this != &other) {
    SSL_CTX_free(ctx_);
    ctx_ = other.ctx_;
    other.ctx_ = nullptr;
  }
  return *this;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace sq::tls
