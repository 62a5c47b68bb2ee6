#pragma once
// TlsContext: the one OpenSSL SSL_CTX of an HTTP client, shared by all of its
// TLS connections. Copies share the context (SSL_CTX_up_ref); the last holder
// frees it, and every SSL object made from it holds a reference of its own.
//
// Trust is always verified: the peer's chain against the default verify paths
// (steered by the trust-store probe) and its names against the host. Nothing
// turns either check off.

#include <expected>
#include <variant>

#include "base/io_error.h"
#include "retrieval/tls/tls_error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace sq::tls {

// Why a context was not built: an OpenSSL call failed (TlsError Normal), or
// the CA file could not be read in time (IoError TimedOut). Renders as the
// record it holds.
class ContextError final : public Failure {
 public:
  explicit ContextError(TlsError e) : repr_(std::move(e)) {}
  explicit ContextError(IoError e) : repr_(std::move(e)) {}
  ContextError(ContextError&&) noexcept;
  ContextError& operator=(ContextError&&) noexcept;
  ~ContextError() override;

  const TlsError* tls_error() const { return std::get_if<TlsError>(&repr_); }
  const IoError* io_error() const { return std::get_if<IoError>(&repr_); }

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  std::variant<TlsError, IoError> repr_;
};

class TlsContext {
 public:
  // Runs the trust-store probe first (once per process), initialises OpenSSL
  // (once per process) and configures a fresh context. The first failing call
  // ends the build with TlsError Normal holding the drained error queue; a CA
  // file that is a stream and does not end in time, with IoError TimedOut.
  static std::expected<TlsContext, ContextError> build();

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
