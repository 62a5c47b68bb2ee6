#pragma once
// TcpTransport: the plain-TCP Transport over a connected nonblocking socket.
//   read      recv(fd, buf, n, 0); 0 is the end of stream
//   write     send(fd, buf, n, MSG_NOSIGNAL)
//   writev    writev(fd, ...) (SIGPIPE must be ignored by the process)
//   flush     nothing
//   shutdown  shutdown(fd, SHUT_WR)
// EAGAIN is the Os form 11 (kind WouldBlock); wait_ready() waits for the
// direction of the operation that last answered it. Every other failure is the
// Os form. Destroying the transport takes the socket out of the loop and closes it.

#include <asio/any_io_executor.hpp>
#include <memory>

#include "retrieval/net/socket.h"
#include "retrieval/net/transport.h"

namespace sq::net {

class TcpTransport final : public Transport {
 public:
  TcpTransport(asio::any_io_executor ex, Socket socket);
  ~TcpTransport() override;

  int fd() const { return socket_.fd(); }

  IoResult<std::size_t> try_read(ByteSpan buf) override;
  IoResult<std::size_t> try_write(ConstByteSpan buf) override;
  IoResult<std::size_t> try_writev(std::span<const ConstByteSpan> bufs) override;
  IoResult<void> try_flush() override;
  IoResult<void> try_shutdown() override;
  asio::awaitable<IoResult<void>> wait_ready() override;

 private:
  asio::any_io_executor executor_;
  Socket socket_;
  std::unique_ptr<FdWatch> watch_;  // made on the first wait; destroyed before socket_
  Readiness pending_ = Readiness::Readable;
};

}  // namespace sq::net
