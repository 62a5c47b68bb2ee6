#pragma once
// SocketBridge: the BIO that carries OpenSSL's records over a net::Transport
// (a TCP socket, or another TLS stream for TLS inside a tunnel). The same BIO
// serves reading and writing; it owns the bridge state, which owns the stream.
//
// The stream never blocks: a read or write it cannot do now fails with an
// IoError of kind WouldBlock, which the BIO reports to OpenSSL as "retry"
// (SSL_ERROR_WANT_READ/WANT_WRITE). The operation that made the OpenSSL call
// then suspends in the stream's wait_ready(), which remembers the direction
// that was not ready, and repeats the call.

#include <memory>
#include <optional>

#include "retrieval/net/transport.h"
#include "retrieval/tls/tls_error.h"

typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;
typedef struct ssl_st SSL;

namespace sq::tls {

class SocketBridge {
 public:
  explicit SocketBridge(net::TransportPtr stream) : stream_(std::move(stream)) {}

  net::Transport& stream() { return *stream_; }

  // The last read or write failure of the stream, kept until a failed OpenSSL
  // call is classified.
  void set_last_failure(IoError e) { last_failure_ = std::move(e); }
  std::optional<IoError> take_last_failure() {
    std::optional<IoError> out = std::move(last_failure_);
    last_failure_.reset();
    return out;
  }
  // Called before each OpenSSL call, so that a failure left over from an
  // earlier call is never blamed for a later one.
  void clear_last_failure() { last_failure_.reset(); }

  // Whether a read of the stream has returned the end of stream. OpenSSL asks
  // (BIO_CTRL_EOF) when a read comes back empty, to tell a close without
  // close_notify ("unexpected eof while reading") from a transport failure.
  bool at_end() const { return at_end_; }
  void mark_end() { at_end_ = true; }

  // Always 0: the stream is not a datagram transport.
  static constexpr long kDatagramMtu = 0;

 private:
  net::TransportPtr stream_;
  std::optional<IoError> last_failure_;
  bool at_end_ = false;
};

struct BioMethodFree {
  void operator()(BIO_METHOD* m) const noexcept;
};
using BioMethodPtr = std::unique_ptr<BIO_METHOD, BioMethodFree>;

// BIO_meth_new with the bridge's callbacks; null when OpenSSL refuses. The
// method must outlive every BIO made from it.
BioMethodPtr make_bridge_method();

// A BIO of `method` that owns `bridge` (released with the BIO). Null when
// BIO_new fails, in which case the bridge and its stream are released.
BIO* new_bridge_bio(const BIO_METHOD* method, std::unique_ptr<SocketBridge> bridge);

// Classifies the failed call (result r <= 0) of an SSL object whose BIO is
// `bridge`'s: SSL_get_error's code and its cause (the drained error queue or
// the stream's last failure).
SslCallError classify_ssl_failure(SSL* ssl, int r, SocketBridge& bridge);

}  // namespace sq::tls
