// The proxy's answer to CONNECT, as the fuzzer gives it, in reads whose sizes
// the input chooses. After every read the reader's verdict must depend only
// on the bytes received so far (a fresh reader given them in one read agrees),
// an established tunnel must have seen a 200 status line and the blank line,
// and the buffer never takes more than its 8192 bytes. open_tunnel over an
// in-memory stream with the same reads must reach the same verdict, write the
// CONNECT request, and leave every byte after the answer unread.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_writer.h"
#include "fuzz_support.h"
#include "retrieval/client/tunnel.h"
#include "retrieval/net/testing/memory_transport.h"

namespace {

using sq::client::TunnelAnswerReader;
using Status = TunnelAnswerReader::Status;

std::string_view text_of(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct Verdict {
  Status status = Status::NeedMore;
  std::string failure;
  std::size_t received = 0;  // bytes in the buffer when it was reached
};

// Feeds the pieces one read each until the reader decides; the end of the
// stream after the last piece.
Verdict judge(std::string_view answer, const std::vector<std::size_t>& sizes) {
  TunnelAnswerReader reader;
  std::size_t offered = 0;
  for (const std::size_t n : sizes) {
    SQ_FUZZ_CHECK(!reader.read_space().empty());
    const sq::fuzz::ExactCopy piece(answer.substr(offered, n));
    offered += n;
    const auto before = reader.received().size();
    const auto outcome = reader.feed(piece.bytes());
    const std::string_view received = text_of(reader.received());
    // The read appends what fits; nothing else changes.
    SQ_FUZZ_CHECK(received.size() == std::min(before + n, TunnelAnswerReader::kBufferSize));
    SQ_FUZZ_CHECK(received == answer.substr(0, received.size()));

    // A fresh reader given everything at once reaches the same verdict.
    TunnelAnswerReader fresh;
    const sq::fuzz::ExactCopy all(received);
    const auto once = fresh.feed(all.bytes());
    SQ_FUZZ_CHECK(once.status == outcome.status && once.failure == outcome.failure);

    switch (outcome.status) {
      case Status::NeedMore:
        SQ_FUZZ_CHECK(received.size() < TunnelAnswerReader::kBufferSize);
        SQ_FUZZ_CHECK(!received.ends_with("\r\n\r\n"));
        continue;
      case Status::Established:
        SQ_FUZZ_CHECK(received.starts_with("HTTP/1.1 200") || received.starts_with("HTTP/1.0 200"));
        SQ_FUZZ_CHECK(received.ends_with("\r\n\r\n"));
        SQ_FUZZ_CHECK(outcome.failure.empty());
        return {Status::Established, {}, received.size()};
      case Status::Failed:
        SQ_FUZZ_CHECK(outcome.failure == sq::client::kTunnelUnsuccessful ||
                      outcome.failure == sq::client::kTunnelAuthRequired ||
                      outcome.failure == sq::client::kTunnelHeadersTooLong);
        SQ_FUZZ_CHECK(outcome.failure != sq::client::kTunnelAuthRequired ||
                      received.starts_with("HTTP/1.1 407"));
        SQ_FUZZ_CHECK(outcome.failure != sq::client::kTunnelHeadersTooLong ||
                      received.size() == TunnelAnswerReader::kBufferSize);
        return {Status::Failed, std::string(outcome.failure), received.size()};
    }
  }
  SQ_FUZZ_CHECK(!reader.read_space().empty());
  const auto end = reader.on_read(0);
  SQ_FUZZ_CHECK(end.status == Status::Failed && end.failure == sq::client::kTunnelEof);
  return {Status::Failed, std::string(end.failure), reader.received().size()};
}

using TunnelResult = std::optional<std::expected<void, sq::FailurePtr>>;

asio::awaitable<void> tunnel(sq::net::Transport& proxy,
                             const std::optional<std::string>& credentials, TunnelResult& out) {
  out = co_await sq::client::open_tunnel(proxy, "[2001:db8::7]", 8443, credentials);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sq::fuzz::Choices in(data, size);
  const std::uint32_t seed = in.u32();
  const std::size_t longest = 1 + in.u16() % 9000;
  const bool blocks_between = in.flag();
  const bool with_credentials = in.flag();
  const std::string_view answer = in.rest();
  const auto sizes = sq::fuzz::pieces(answer.size(), seed, longest);

  const Verdict verdict = judge(answer, sizes);

  // The same reads through open_tunnel.
  auto script = std::make_shared<sq::net::testing::TransportScript>();
  std::size_t at = 0;
  for (const std::size_t n : sizes) {
    script->push(std::string(answer.substr(at, n)));
    at += n;
    if (blocks_between) script->push_block();
  }
  script->push_eof();
  const std::optional<std::string> credentials =
      with_credentials ? std::optional<std::string>("Basic dXNlcjpwYXNz") : std::nullopt;

  asio::io_context io;
  sq::net::testing::MemoryTransport proxy(io.get_executor(), script);
  TunnelResult result;
  asio::co_spawn(io, tunnel(proxy, credentials, result), asio::detached);
  io.run();
  SQ_FUZZ_CHECK(result.has_value());
  SQ_FUZZ_CHECK(script->written == sq::client::connect_request("[2001:db8::7]", 8443, credentials));
  if (verdict.status == Status::Established) {
    SQ_FUZZ_CHECK(result->has_value());
    // Everything after the answer is still in the stream, for the tunnel.
    std::string unread;
    for (const auto& e : script->reads) unread += e.data;
    SQ_FUZZ_CHECK(unread == answer.substr(verdict.received));
  } else {
    SQ_FUZZ_CHECK(!result->has_value());
    const std::string rendering = sq::debug_string(*result->error());
    std::string quoted;
    sq::append_quoted(quoted, verdict.failure);
    SQ_FUZZ_CHECK(rendering == quoted);
    SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(rendering));
  }
  return 0;
}
