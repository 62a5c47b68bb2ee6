#pragma once
// SecureStream: one TLS client connection over a connected net::Transport, and
// itself a net::Transport (so TLS can run inside TLS, as through a proxy tunnel).
//
// It owns the SSL object, the SSL object owns the bridge BIO, and the BIO owns
// the underlying stream: destroying a SecureStream frees all of them and closes
// the socket, without sending close_notify (only try_shutdown sends it).
//
//   try_read      SSL_read_ex until the buffer is full or the stream would
//                 block; 0 after the peer's close_notify
//   try_write     SSL_write_ex; partial writes allowed
//   try_flush     flushes the underlying stream; OpenSSL is not called
//   try_shutdown  SSL_shutdown once (close_notify sent); the peer's is not awaited
//   wait_ready    the underlying stream's wait_ready()
//   lift_read_pacing  the underlying stream's
//   expect_incoming   the underlying stream's, less what OpenSSL holds already
//   read_in_batches   the underlying stream's
// A not-ready underlying stream shows as an IoError of kind WouldBlock; other
// failures are the stream's IoError, or the Custom form (kind Other) carrying
// the SslCallError.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "retrieval/net/connect_target.h"
#include "retrieval/net/transport.h"
#include "retrieval/tls/socket_bridge.h"
#include "retrieval/tls/tls_context.h"
#include "retrieval/tls/tls_error.h"

namespace sq::tls {

class SecureStream final : public net::Transport {
 public:
  ~SecureStream() override;
  SecureStream(const SecureStream&) = delete;
  SecureStream& operator=(const SecureStream&) = delete;

  net::IoResult<std::size_t> try_read(net::ByteSpan buf) override;
  net::IoResult<std::size_t> try_write(net::ConstByteSpan buf) override;
  net::IoResult<void> try_flush() override;
  net::IoResult<void> try_shutdown() override;
  asio::awaitable<net::IoResult<void>> wait_ready() override;
  void lift_read_pacing(std::size_t bytes) override { inner().lift_read_pacing(bytes); }
  void expect_incoming(std::uint64_t bytes) override;
  void read_in_batches(bool on) override { inner().read_in_batches(on); }

  SSL* native() const { return ssl_; }
  net::Transport& inner() { return bridge_->stream(); }

 private:
  friend asio::awaitable<std::expected<std::unique_ptr<SecureStream>, TlsError>> handshake(
      const TlsContext&, const net::Host&, net::TransportPtr);

  SecureStream(SSL* ssl, BioMethodPtr method) : ssl_(ssl), method_(std::move(method)) {}

  // Steps before the first handshake call: SSL object, server name, host check, bridge.
  static std::expected<std::unique_ptr<SecureStream>, TlsError> prepare(const TlsContext& context,
                                                                        const net::Host& host,
                                                                        net::TransportPtr stream);
  // One SSL_connect / SSL_do_handshake: done (code 0), not ready (the
  // SSL_ERROR_WANT_* code, no failure) or failed.
  struct Step {
    int code = 0;
    std::optional<TlsError> failure;
  };
  Step handshake_step(bool first);
  TlsError handshake_failure(SslCallError e) const;

  SSL* ssl_;
  BioMethodPtr method_;             // freed after ssl_, which holds the only BIO made from it
  SocketBridge* bridge_ = nullptr;  // owned by the BIO, which ssl_ owns
  // The end or failure met by a read that had already filled some bytes: the
  // next read's answer.
  std::optional<net::IoResult<std::size_t>> held_;
};

// Runs a TLS client handshake for `host` over `stream` and hands the stream
// over only once the handshake is complete. A domain name gets SNI and a
// host-name check without partial-label wildcards; an IPv4 or IPv6 address
// gets no SNI and an IP-address check. Setup failures are TlsError
// Normal; handshake failures TlsError Ssl with the verification result.
// `host` and `context` are read only when the handshake starts (the SSL
// object takes its own reference to the context), so they must stay valid
// until the returned awaitable is first awaited. Abandoning the handshake
// releases the stream.
asio::awaitable<std::expected<std::unique_ptr<SecureStream>, TlsError>> handshake(
    const TlsContext& context, const net::Host& host, net::TransportPtr stream);

}  // namespace sq::tls
