#pragma once
// TlsContext: the one OpenSSL SSL_CTX of an HTTP client, shared by all of its
// TLS connections. Copies share the context (SSL_CTX_up_ref); the last holder
// frees it, and every SSL object made from it holds a reference of its own.
//
// Trust is always verified: the peer's chain against the default verify paths
// (steered by the trust-store probe) and its names against the host. Nothing
// turns either check off.

#include <expected>

#include "retrieval/tls/tls_error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace sq::tls {

class TlsContext {
 public:
  // Runs the trust-store probe first (once per process), initialises OpenSSL
  // (once per process) and configures a fresh context. The first failing call
  // ends the build with TlsError Normal holding the drained error queue.
  static std::expected<TlsContext, TlsError> build();

  TlsContext(const TlsContext& other) noexcept;
  TlsContext& operator=(const TlsContext& other) noexcept;
  TlsContext(TlsContext&& other) noexcept : ctx_(other.ctx_) { other.ctx_ = nullptr; }
  TlsContext& operator=(TlsContext&& other) noexcept;
  ~TlsContext();

  SSL_CTX* native() const { return ctx_; }

  // Per-connection behaviour, fixed in this program.
  static constexpr bool kUseServerNameIndication = true;

 private:
  explicit TlsContext(SSL_CTX* adopted) noexcept : ctx_(adopted) {}
  SSL_CTX* ctx_;
};

// OPENSSL_init_ssl with the program's flags, once per process.
void init_openssl();

}  // namespace sq::tls
