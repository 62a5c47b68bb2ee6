#pragma once
// Raw sockets for the event loop: an owner that closes its descriptor, socket
// addresses as the lookup and the connector pass them around, and readiness
// waits on descriptors that stay ours (Asio only watches them, never closes them).

#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <string>

#include "retrieval/net/transport.h"

namespace sq::net {

// Owns one file descriptor; closes it on destruction. Move-only.
class Socket {
 public:
  Socket() noexcept = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the current descriptor (if any) and takes `fd`.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 socket address (port, and for IPv6 flow information and scope
// id as the lookup gave them).
class SocketAddress {
 public:
  SocketAddress() noexcept;
  static SocketAddress from_v4(const sockaddr_in& a) noexcept;
  static SocketAddress from_v6(const sockaddr_in6& a) noexcept;

  int family() const noexcept { return storage_.ss_family; }
  bool is_v4() const noexcept { return family() == AF_INET; }
  bool is_v6() const noexcept { return family() == AF_INET6; }
  std::uint16_t port() const noexcept;
  void set_port(std::uint16_t port) noexcept;

  const sockaddr* data() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const noexcept;

  // "1.2.3.4:80" or "[::1]:443" (with "%scope" when there is a scope id).
  std::string to_string() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept;

 private:
  sockaddr_storage storage_;
};

enum class Readiness : std::uint8_t { Readable, Writable };

// Watches one descriptor on the event loop for as long as it lives. The
// descriptor is not owned: the destructor takes it out of the loop (cancelling
// any pending wait) but leaves it open, so destroy the watch before closing.
class FdWatch {
 public:
  FdWatch(const asio::any_io_executor& ex, int fd);
  ~FdWatch();
  FdWatch(const FdWatch&) = delete;
  FdWatch& operator=(const FdWatch&) = delete;

  // Suspends until the descriptor is ready in that direction (or has an error
  // or hang-up pending). Fails with the Os form when the loop cannot watch the
  // descriptor, and with Kind(Interrupted) when the wait is cancelled.
  asio::awaitable<IoResult<void>> wait(Readiness r);

 private:
  asio::posix::stream_descriptor desc_;
  int register_error_ = 0;
};

// One wait on a descriptor that is registered with the loop only for its duration.
asio::awaitable<IoResult<void>> wait_fd(int fd, Readiness r);

}  // namespace sq::net
