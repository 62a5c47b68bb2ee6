#include "retrieval/tls/secure_stream.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdint>

namespace sq::tls {
namespace {

static_assert(SSL_CTRL_SET_TLSEXT_HOSTNAME == 55 && TLSEXT_NAMETYPE_host_name == 0);
static_assert(X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS == 4);

TlsError setup_failure() { return TlsError::normal(ErrorStack::drain()); }

bool is_want(int code) { return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE; }

}  // namespace

SecureStream::~SecureStream() {
  SSL_free(ssl_);  // frees the BIO, the bridge and the stream
}

net::IoResult<std::size_t> SecureStream::try_read(net::ByteSpan buf) {
  if (buf.empty()) return std::size_t{0};
  if (held_) {
    net::IoResult<std::size_t> r = std::move(*held_);
    held_.reset();
    return r;
  }
  // Records are read until the buffer is full or the stream would block, so a
  // large read costs one call however many records it spans. What ends the
  // stream after some bytes were read is kept for the next call.
  std::size_t filled = 0;
  for (;;) {
    bridge_->clear_last_failure();
    std::size_t count = 0;
    int r = SSL_read_ex(ssl_, buf.data() + filled, buf.size() - filled, &count);
    if (r > 0) {
      filled += count;
      if (filled == buf.size()) return filled;
      continue;
    }
    SslCallError e = classify_ssl_failure(ssl_, r, *bridge_);
    net::IoResult<std::size_t> outcome = std::size_t{0};
    if (e.code() == SSL_ERROR_ZERO_RETURN) {
      // close_notify: the end of the stream.
    } else if (!e.has_cause() && e.code() == SSL_ERROR_SYSCALL) {
      // The peer closed the connection without close_notify.
    } else if (!e.has_cause() && e.code() == SSL_ERROR_WANT_READ) {
      // OpenSSL handled a record that carried no application data.
      continue;
    } else {
      outcome = std::unexpected(std::move(e).into_io_error());
      if (filled != 0 && outcome.error().would_block()) return filled;
    }
    if (filled == 0) return outcome;
    held_.emplace(std::move(outcome));
    return filled;
  }
}

void SecureStream::expect_incoming(std::uint64_t bytes) {
  // What OpenSSL already holds does not come again: the decrypted bytes not
  // yet read, and at most one record read in part (a record's data is at
  // most 16384 bytes; with its header and protection, at most 18437).
  constexpr std::uint64_t kPartRecord = 16384 + 2048 + 5;
  std::uint64_t held = static_cast<std::uint64_t>(SSL_pending(ssl_)) + kPartRecord;
  inner().expect_incoming(bytes > held ? bytes - held : 0);
}

net::IoResult<std::size_t> SecureStream::try_write(net::ConstByteSpan buf) {
  if (buf.empty()) return std::size_t{0};
  for (;;) {
    bridge_->clear_last_failure();
    std::size_t count = 0;
    int r = SSL_write_ex(ssl_, buf.data(), buf.size(), &count);
    if (r > 0) return count;
    SslCallError e = classify_ssl_failure(ssl_, r, *bridge_);
    if (e.code() == SSL_ERROR_WANT_READ && !e.has_cause()) continue;
    return std::unexpected(std::move(e).into_io_error());
  }
}

net::IoResult<void> SecureStream::try_flush() { return bridge_->stream().try_flush(); }

net::IoResult<void> SecureStream::try_shutdown() {
  bridge_->clear_last_failure();
  int r = SSL_shutdown(ssl_);
  if (r >= 0) return {};
  SslCallError e = classify_ssl_failure(ssl_, r, *bridge_);
  if (e.code() == SSL_ERROR_ZERO_RETURN) return {};
  return std::unexpected(std::move(e).into_io_error());
}

asio::awaitable<net::IoResult<void>> SecureStream::wait_ready() {
  co_return co_await bridge_->stream().wait_ready();
}

std::expected<std::unique_ptr<SecureStream>, TlsError> SecureStream::prepare(
    const TlsContext& context, const net::Host& host, net::TransportPtr stream) {
  const net::DomainName* name = std::get_if<net::DomainName>(&host);

  SSL* ssl = SSL_new(context.native());
  if (ssl == nullptr) return std::unexpected(setup_failure());
  // From here on the SSL object (and later the BIO and the stream) is released
  // with `secure`.
  std::unique_ptr<SecureStream> secure(new SecureStream(ssl, nullptr));

  if (TlsContext::kUseServerNameIndication && name != nullptr) {
    if (SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(name->name.c_str())) <= 0) {
      return std::unexpected(setup_failure());
    }
  }

  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  int checked;
  if (name != nullptr) {
    checked = X509_VERIFY_PARAM_set1_host(param, name->name.data(), name->name.size());
  } else if (const auto* v4 = std::get_if<net::Ipv4Address>(&host)) {
    checked = X509_VERIFY_PARAM_set1_ip(param, v4->bytes.data(), v4->bytes.size());
  } else {
    const auto& v6 = std::get<net::Ipv6Address>(host);
    checked = X509_VERIFY_PARAM_set1_ip(param, v6.bytes.data(), v6.bytes.size());
  }
  if (checked <= 0) return std::unexpected(setup_failure());

  secure->method_ = make_bridge_method();
  if (!secure->method_) return std::unexpected(setup_failure());
  auto bridge = std::make_unique<SocketBridge>(std::move(stream));
  SocketBridge* bridge_state = bridge.get();
  BIO* bio = new_bridge_bio(secure->method_.get(), std::move(bridge));
  if (bio == nullptr) return std::unexpected(setup_failure());
  SSL_set_bio(ssl, bio, bio);
  secure->bridge_ = bridge_state;
  return secure;
}

SecureStream::Step SecureStream::handshake_step(bool first) {
  bridge_->clear_last_failure();
  int r = first ? SSL_connect(ssl_) : SSL_do_handshake(ssl_);
  if (r > 0) return Step{0, std::nullopt};
  SslCallError e = classify_ssl_failure(ssl_, r, *bridge_);
  const IoError* io = e.io_error();
  if (is_want(e.code()) && (io == nullptr || io->would_block()))
    return Step{e.code(), std::nullopt};
  return Step{e.code(), handshake_failure(std::move(e))};
}

TlsError SecureStream::handshake_failure(SslCallError e) const {
  X509VerifyResult verify(static_cast<std::int32_t>(SSL_get_verify_result(ssl_)));
  return TlsError::ssl(std::move(e), verify);
}

asio::awaitable<std::expected<std::unique_ptr<SecureStream>, TlsError>> handshake(
    const TlsContext& context, const net::Host& host, net::TransportPtr stream) {
  auto prepared = SecureStream::prepare(context, host, std::move(stream));
  if (!prepared) co_return std::move(prepared);
  std::unique_ptr<SecureStream> secure = std::move(*prepared);
  for (bool first = true;; first = false) {
    SecureStream::Step step = secure->handshake_step(first);
    if (step.failure) co_return std::unexpected(std::move(*step.failure));
    if (step.code == 0) break;
    auto ready = co_await secure->inner().wait_ready();
    if (!ready) {
      co_return std::unexpected(
          secure->handshake_failure(SslCallError(step.code, std::move(ready.error()))));
    }
  }
  co_return std::move(secure);
}

}  // namespace sq::tls
