/*
 * Closes owned descriptors, keeps IPv4 and IPv6 addresses in one storage block, and turns
 * descriptor readiness into awaitable results. The address accessors branch on the family that the
 * factories write, since it decides layout, length and text form. A watch registers its descriptor
 * on construction and holds back a failure until wait() reports it; wait_fd() wraps such a watch
 * around a single wait.
 */
#include "retrieval/net/socket.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace sq::net {

// `fd` must not be the descriptor already held: that one is closed first, and its number would
// then be kept.
void Socket::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Zeroed storage has family AF_UNSPEC, so a default address has port 0 and size 0, and set_port()
// leaves it unchanged.
SocketAddress::SocketAddress() noexcept { std::memset(&storage_, 0, sizeof storage_); }

SocketAddress SocketAddress::from_v4(const sockaddr_in& a) noexcept {
  SocketAddress s;
  std::memcpy(&s.storage_, &a, sizeof a);
  s.storage_.ss_family = AF_INET;
  return s;
}

SocketAddress SocketAddress::from_v6(const sockaddr_in6& a) noexcept {
  SocketAddress s;
  std::memcpy(&s.storage_, &a, sizeof a);
  s.storage_.ss_family = AF_INET6;
  return s;
}

std::uint16_t SocketAddress::port() const noexcept {
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

void SocketAddress::set_port(std::uint16_t port) noexcept {
  if (is_v4()) reinterpret_cast<sockaddr_in*>(&storage_)->sin_port = htons(port);
  if (is_v6()) reinterpret_cast<sockaddr_in6*>(&storage_)->sin6_port = htons(port);
}

socklen_t SocketAddress::size() const noexcept {
  if (is_v4()) return sizeof(sockaddr_in);
  if (is_v6()) return sizeof(sockaddr_in6);
  return 0;
}

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    std::string out(text);
    out += ':';
    out += std::to_string(port());
    return out;
  }
  if (is_v6()) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    std::string out(1, '[');
    out.append(text);
    // The scope is printed as its number, not as an interface name: fe80::1 with scope 2 and port
    // 80 gives "[fe80::1%2]:80".
    if (a->sin6_scope_id != 0) {
      out += '%';
      out.append(std::to_string(a->sin6_scope_id));
    }
    out.append("]:");
    out.append(std::to_string(port()));
    return out;
  }
  return "(unspecified)";
}

bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
  // Compares the raw structure, so port, flow information and scope id count too, as does the IPv4
  // padding that from_v4() copies as given. Two default addresses are equal, with zero bytes to
  // compare.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

FdWatch::FdWatch(const asio::any_io_executor& ex, int fd) : desc_(ex) {
  asio::error_code ec;
  desc_.assign(fd, ec);
  if (ec) register_error_ = ec.value();
}

FdWatch::~FdWatch() {
  // Out of the loop, but never closed by Asio: the Socket owns the descriptor.
  if (desc_.is_open()) (void)desc_.release();
}

asio::awaitable<IoResult<void>> FdWatch::wait(Readiness r) {
  if (register_error_ != 0) co_return std::unexpected(IoError::os(register_error_));
  // Lives in the coroutine frame, not in the watch, so it can still be read after the watch is
  // destroyed.
  asio::error_code ec;
  co_await desc_.async_wait(r == Readiness::Readable ? asio::posix::stream_descriptor::wait_read
                                                     : asio::posix::stream_descriptor::wait_write,
                            asio::redirect_error(asio::use_awaitable, ec));
  // `this` may be gone by now (the owner released the descriptor): touch no member.
  if (ec == asio::error::operation_aborted) {
    co_return std::unexpected(IoError::simple(IoErrorKind::Interrupted));
  }
  if (ec) co_return std::unexpected(IoError::os(ec.value()));
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> wait_fd(int fd, Readiness r) {
  // The watch sits in this coroutine's frame, so leaving it takes `fd` out of the loop again,
  // still open.
  FdWatch watch(co_await asio::this_coro::executor, fd);
  co_return co_await watch.wait(r);
}

}  // namespace sq::net
