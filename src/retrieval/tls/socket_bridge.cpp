/*
 * Implements the callbacks OpenSSL invokes when an SSL object moves its records, turning each
 * transfer into a try_read or try_write on the stream. A failure travels by two routes: retry
 * flags on the BIO steer SSL_get_error, while the IoError itself is parked in the SocketBridge.
 * classify_ssl_failure joins the two, so it has to run right after the failed call and on the same
 * thread.
 */
#include "retrieval/tls/socket_bridge.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace sq::tls {
namespace {

constexpr const char* kMethodName = "sq-socket-bridge";
// Direction bits 0x01, 0x02 and 0x04 plus the retry bit 0x08 give 0x0f. Each transfer clears them
// all first, or a retry left from an earlier call would colour its result.
constexpr int kAllRetryFlags = BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY;
static_assert(kAllRetryFlags == 0x0f);
static_assert((BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY) == 0x0a);
static_assert((BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY) == 0x09);
static_assert(BIO_CTRL_FLUSH == 11 && BIO_CTRL_DGRAM_QUERY_MTU == 40 && BIO_CTRL_EOF == 2);

SocketBridge* bridge_of(BIO* bio) { return static_cast<SocketBridge*>(BIO_get_data(bio)); }

bool asks_for_retry(const IoError& e) {
  return e.kind() == IoErrorKind::WouldBlock || e.kind() == IoErrorKind::NotConnected;
}

int bridge_write(BIO* bio, const char* data, int n) noexcept {
  BIO_clear_flags(bio, kAllRetryFlags);
  SocketBridge* b = bridge_of(bio);
  if (b == nullptr) return -1;
  // A negative n cast directly would become a huge length, so it counts as empty.
  std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
  auto r = b->stream().try_write(net::ConstByteSpan(reinterpret_cast<const std::byte*>(data), len));
  if (r) return static_cast<int>(*r);
  if (asks_for_retry(r.error())) BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
  // The error is moved from here, so asks_for_retry has to look at it first.
  b->set_last_failure(std::move(r.error()));
  return -1;
}

int bridge_read(BIO* bio, char* data, int n) noexcept {
  BIO_clear_flags(bio, kAllRetryFlags);
  SocketBridge* b = bridge_of(bio);
  if (b == nullptr) return -1;
  std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
  auto r = b->stream().try_read(net::ByteSpan(reinterpret_cast<std::byte*>(data), len));
  if (r) {
    // Zero bytes mean the end only when there was room for some.
    if (*r == 0 && len > 0) b->mark_end();
    return static_cast<int>(*r);
  }
  if (asks_for_retry(r.error())) BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
  b->set_last_failure(std::move(r.error()));
  return -1;
}

int bridge_puts(BIO* bio, const char* text) noexcept {
  return bridge_write(bio, text, static_cast<int>(std::strlen(text)));
}

long bridge_ctrl(BIO* bio, int command, long, void*) noexcept {
  switch (command) {
    case BIO_CTRL_FLUSH:
      if (SocketBridge* b = bridge_of(bio)) (void)b->stream().try_flush();
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return SocketBridge::kDatagramMtu;
    case BIO_CTRL_EOF: {
      SocketBridge* b = bridge_of(bio);
      return b != nullptr && b->at_end() ? 1 : 0;
    }
    default:
      return 0;
  }
}

int bridge_create(BIO* bio) noexcept {
  BIO_set_init(bio, 0);
  // Init stays 0 until new_bridge_bio attaches a bridge; OpenSSL refuses reads and writes on such
  // a BIO.
  BIO_set_data(bio, nullptr);
  BIO_set_flags(bio, 0);
  return 1;
}

int bridge_destroy(BIO* bio) noexcept {
  if (bio == nullptr) return 0;
  // Deleting null does nothing, so a BIO that never received a bridge passes through as well.
  delete bridge_of(bio);
  BIO_set_data(bio, nullptr);
  BIO_set_init(bio, 0);
  return 1;
}

}  // namespace

void BioMethodFree::operator()(BIO_METHOD* m) const noexcept { BIO_meth_free(m); }

BioMethodPtr make_bridge_method() {
  BioMethodPtr m(BIO_meth_new(BIO_TYPE_NONE, kMethodName));
  if (!m) return m;
  if (BIO_meth_set_write(m.get(), bridge_write) <= 0 ||
      BIO_meth_set_read(m.get(), bridge_read) <= 0 ||
      BIO_meth_set_puts(m.get(), bridge_puts) <= 0 ||
      BIO_meth_set_ctrl(m.get(), bridge_ctrl) <= 0 ||
      BIO_meth_set_create(m.get(), bridge_create) <= 0 ||
      BIO_meth_set_destroy(m.get(), bridge_destroy) <= 0) {
    m.reset();
  }
  return m;
}

BIO* new_bridge_bio(const BIO_METHOD* method, std::unique_ptr<SocketBridge> bridge) {
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, bridge.release());
  BIO_set_init(bio, 1);
  return bio;
}

SslCallError classify_ssl_failure(SSL* ssl, int r, SocketBridge& bridge) {
  // This must precede any drain: SSL_get_error inspects the error queue, and an emptied queue
  // would hide SSL_ERROR_SSL.
  int code = SSL_get_error(ssl, r);
  switch (code) {
    case SSL_ERROR_SSL:
      return SslCallError(code, ErrorStack::drain());
    case SSL_ERROR_SYSCALL: {
      ErrorStack stack = ErrorStack::drain();
      // OpenSSL's own errors win over the stream's failure; with neither, the code stands alone.
      if (!stack.empty()) return SslCallError(code, std::move(stack));
      if (auto f = bridge.take_last_failure()) return SslCallError(code, std::move(*f));
      return SslCallError(code);
    }
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      if (auto f = bridge.take_last_failure()) return SslCallError(code, std::move(*f));
      return SslCallError(code);
    default:
      return SslCallError(code);
  }
}

}  // namespace sq::tls
