#pragma once
// The CONNECT tunnel through an HTTP proxy: the request bytes, an I/O-free
// reader of the proxy's answer, and open_tunnel, which runs both over a
// connected stream to the proxy.

#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "retrieval/net/transport.h"

namespace sq::client {

// "CONNECT host:port HTTP/1.1\r\nHost: host:port\r\n", then
// "Proxy-Authorization: <credentials>\r\n" when there are credentials, then
// "\r\n". `host` is the target's host as the URL gives it (IPv6 in brackets).
std::string connect_request(std::string_view host, std::uint16_t port,
                            const std::optional<std::string>& credentials);

// Failure texts of the answer reader.
inline constexpr std::string_view kTunnelEof = "unexpected eof while tunneling";
inline constexpr std::string_view kTunnelUnsuccessful = "unsuccessful tunnel";
inline constexpr std::string_view kTunnelAuthRequired = "proxy authentication required";
inline constexpr std::string_view kTunnelHeadersTooLong = "proxy headers too long for tunnel";

// Judges the proxy's answer after every read, never touching a socket. Each
// read appends to one fixed buffer; the answer is taken as complete only when
// everything received so far ends with CR LF CR LF, so the reader never
// consumes bytes that belong to the tunnel unless the proxy sent them together
// with its head.
class TunnelAnswerReader {
 public:
  // Beyond this many bytes after a 200 status line without the blank line the
  // answer fails with kTunnelHeadersTooLong.
  static constexpr std::size_t kBufferSize = 8192;
  // An answer shorter than this after a read cannot carry a status line.
  static constexpr std::size_t kMinAnswer = 12;

  enum class Status : std::uint8_t { NeedMore, Established, Failed };
  struct Outcome {
    Status status;
    std::string_view failure;  // one of the kTunnel* texts when Failed
  };

  // Where the next read should put its bytes (never empty while NeedMore).
  std::span<std::byte> read_space() { return std::span(buf_).subspan(len_); }
  // Judges the answer after a read that put `n` bytes into read_space();
  // n == 0 is the end of the stream.
  Outcome on_read(std::size_t n);
  // The same for a read whose bytes are given: copies as many as fit into
  // read_space() (a read can never return more) and judges.
  Outcome feed(std::span<const std::byte> bytes);

  std::span<const std::byte> received() const { return std::span(buf_).first(len_); }

 private:
  std::array<std::byte, kBufferSize> buf_{};
  std::size_t len_ = 0;
};

// Writes the CONNECT request for host:port over `proxy` and reads the answer
// until the tunnel is established or fails. A refused tunnel is a
// MessageFailure with one of the kTunnel* texts; a failed read or write is its
// IoError. On success `proxy` now carries the tunnel.
asio::awaitable<std::expected<void, FailurePtr>> open_tunnel(
    net::Transport& proxy, std::string_view host, std::uint16_t port,
    const std::optional<std::string>& credentials);

}  // namespace sq::client
