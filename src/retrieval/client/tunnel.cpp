/*
 * Opens a tunnel by sending one CONNECT request, flushing it, then alternating reads with verdicts
 * until the answer is accepted or rejected. The reader keeps the bytes so far in one buffer and
 * judges them again from the start after each read, so the socket loop holds no parsing state.
 * feed() goes through the same verdict as on_read(), which lets bytes be judged without a
 * transport.
 */
#include "retrieval/client/tunnel.h"

#include <algorithm>
#include <cstring>

namespace sq::client {
namespace {

std::string_view as_text(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

std::string connect_request(std::string_view host, std::uint16_t port,
                            const std::optional<std::string>& credentials) {
  std::string authority;
  // Room for the colon and up to five port digits, as in ":65535".
  authority.reserve(host.size() + 6);
  authority += host;
  authority += ':';
  authority += std::to_string(port);

  std::string out;
  // The 23 is "Proxy-Authorization: " (21) plus CR LF (2). The other fixed text takes 29 bytes,
  // within the 64.
  out.reserve(64 + 2 * authority.size() + (credentials ? credentials->size() + 23 : 0));
  out += "CONNECT ";
  out += authority;
  out += " HTTP/1.1\r\nHost: ";
  out += authority;
  out += "\r\n";
  if (credentials) {
    out += "Proxy-Authorization: ";
    out += *credentials;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

TunnelAnswerReader::Outcome TunnelAnswerReader::on_read(std::size_t n) {
  if (n == 0) return {Status::Failed, kTunnelEof};
  len_ += std::min(n, kBufferSize - len_);
  std::string_view r = as_text(received());
  // len_ never shrinks, so only the first read can fail here.
  if (r.size() < kMinAnswer) return {Status::Failed, kTunnelUnsuccessful};
  if (r.starts_with("HTTP/1.1 200") || r.starts_with("HTTP/1.0 200")) {
    // Tested before the full-buffer check, so a blank line ending exactly at byte 8192 still
    // succeeds.
    if (r.ends_with("\r\n\r\n")) return {Status::Established, {}};
    // A full buffer leaves read_space() empty, and a read of 0 bytes would pass for the end of the
    // stream.
    if (len_ == kBufferSize) return {Status::Failed, kTunnelHeadersTooLong};
    return {Status::NeedMore, {}};
  }
  if (r.starts_with("HTTP/1.1 407")) return {Status::Failed, kTunnelAuthRequired};
  return {Status::Failed, kTunnelUnsuccessful};
}

TunnelAnswerReader::Outcome TunnelAnswerReader::feed(std::span<const std::byte> bytes) {
  auto space = read_space();
  std::size_t n = std::min(bytes.size(), space.size());
  if (n != 0) std::memcpy(space.data(), bytes.data(), n);
  return on_read(n);
}

asio::awaitable<std::expected<void, FailurePtr>> open_tunnel(
    net::Transport& proxy, std::string_view host, std::uint16_t port,
    const std::optional<std::string>& credentials) {
  // A named local, so the bytes outlive the suspended write.
  const std::string request = connect_request(host, port, credentials);
  if (auto w = co_await net::async_write_all(proxy, std::as_bytes(std::span(request))); !w) {
    co_return std::unexpected(make_failure(std::move(w.error())));
  }
  // An https proxy holds written bytes in its TLS session until flushed.
  if (auto f = co_await net::async_flush(proxy); !f) {
    co_return std::unexpected(make_failure(std::move(f.error())));
  }

  TunnelAnswerReader reader;
  for (;;) {
    auto got = co_await net::async_read(proxy, reader.read_space());
    if (!got) co_return std::unexpected(make_failure(std::move(got.error())));
    auto outcome = reader.on_read(*got);
    switch (outcome.status) {
      case TunnelAnswerReader::Status::Established:
        co_return std::expected<void, FailurePtr>{};
      case TunnelAnswerReader::Status::Failed:
        co_return std::unexpected(message_failure(std::string(outcome.failure)));
      case TunnelAnswerReader::Status::NeedMore:
        break;
    }
  }
}

}  // namespace sq::client
