// SecureStream against a real OpenSSL server in the same thread, over an
// in-memory stream. The server handshakes, reads the client's "ping", sends a
// payload and closes (with close_notify, or abruptly); every flight of records
// it produces passes through the input's hands on the way: delivered as is in
// pieces of chosen sizes, a byte flipped, cut off (and the connection closed),
// bytes inserted, or dropped. The client's stream also sees "not ready"
// answers and short writes when the input asks. Random numbers are a fixed
// sequence restarted for every input, so an input replays the same records.
//
// Properties: the run always ends; what the client reads is a prefix of the
// payload; a clean end of the stream comes only with the server's
// close_notify, after all of the payload;
// an untouched exchange with close_notify succeeds with the whole payload; and
// every failure renders on one line.

#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: a fixed sequence
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug_writer.h"
#include "fuzz_support.h"
#include "retrieval/net/transport.h"
#include "retrieval/tls/secure_stream.h"
#include "retrieval/tls/tls_context.h"

namespace {

constexpr std::string_view kHost = "bridge.fuzz.test";
constexpr std::string_view kPing = "ping";

// splitmix64, restarted for every input.
std::uint64_t g_random = 0;
int fixed_bytes(unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) {
    std::uint64_t z = (g_random += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    out[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}
int fixed_status() { return 1; }
const RAND_METHOD kFixedRandom = {nullptr, fixed_bytes, nullptr,
                                  nullptr, fixed_bytes, fixed_status};

std::string material(const char* name) {
  return std::string(SQ_FUZZ_DIR) + "/tls_test_material/" + name;
}

struct Setup {
  sq::tls::TlsContext client;
  SSL_CTX* server_tls12 = nullptr;
  SSL_CTX* server_tls13 = nullptr;
};

SSL_CTX* server_context(int max_version) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr ||
      SSL_CTX_use_certificate_chain_file(ctx, material("test_server_cert.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, material("test_server_key.pem").c_str(), SSL_FILETYPE_PEM) !=
          1 ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, max_version) != 1) {
    ERR_print_errors_fp(stderr);
    std::abort();
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

const Setup& setup() {
  static const Setup s = [] {
    setenv("SSL_CERT_FILE", material("test_ca.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", material("").c_str(), 1);
    sq::tls::init_openssl();
    if (RAND_set_rand_method(&kFixedRandom) != 1) std::abort();
    auto client = sq::tls::TlsContext::build();
    if (!client) {
      std::fprintf(stderr, "client context: %s\n", sq::debug_string(client.error()).c_str());
      std::abort();
    }
    return Setup{std::move(*client), server_context(TLS1_2_VERSION),
                 server_context(TLS1_3_VERSION)};
  }();
  return s;
}

struct Config {
  bool tls13 = false;
  bool tickets = false;
  bool close_notify = false;
  bool stutter_reads = false;
  bool stutter_writes = false;
  bool client_shutdown = false;
  std::string payload;
  std::size_t read_size = 1;
  std::size_t write_limit = 0;  // 0: no limit
  std::uint32_t seed = 0;
  std::size_t longest = 1;
};

// The server and the wire between it and the client.
class Peer {
 public:
  Peer(const Config& config, sq::fuzz::Choices& ops) : config_(config), ops_(ops) {
    ssl_ = SSL_new(config.tls13 ? setup().server_tls13 : setup().server_tls12);
    BIO* in = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in, out_);
    in_ = in;
    SSL_set_num_tickets(ssl_, config.tickets ? 1 : 0);
    if (!config.tickets) SSL_set_options(ssl_, SSL_OP_NO_TICKET);
    SSL_set_accept_state(ssl_);
  }
  ~Peer() { SSL_free(ssl_); }

  // The client's side.
  void from_client(std::string_view bytes) { to_server_ += bytes; }
  bool has_bytes() const { return !to_client_.empty(); }
  std::size_t read(std::byte* out, std::size_t n) {
    std::string& front = to_client_.front();
    n = std::min(n, front.size());
    std::memcpy(out, front.data(), n);
    front.erase(0, n);
    if (front.empty()) to_client_.pop_front();
    return n;
  }
  bool closed() const { return closed_ && to_client_.empty(); }
  // Nothing more will come: the client waits on a server that waits for it.
  void give_up() { closed_ = true; }
  bool mutated() const { return mutated_; }

  // Lets the server take what the client sent and answer; true when
  // something new is on the way to the client.
  bool step() {
    if (closed_) return false;
    ERR_set_mark();
    if (!to_server_.empty()) {
      BIO_write(in_, to_server_.data(), static_cast<int>(to_server_.size()));
      to_server_.clear();
    }
    run();
    ERR_pop_to_mark();
    std::string flight;
    char buf[4096];
    for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;)
      flight.append(buf, static_cast<std::size_t>(n));
    const bool any = !flight.empty();
    if (any) deliver(std::move(flight));
    if (phase_ == Phase::Done || phase_ == Phase::Failed) closed_ = true;
    return any || closed_;
  }

 private:
  enum class Phase { Handshake, Read, Write, Done, Failed };

  void run() {
    for (;;) {
      switch (phase_) {
        case Phase::Handshake: {
          const int r = SSL_do_handshake(ssl_);
          if (r == 1) {
            phase_ = Phase::Read;
            continue;
          }
          if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) phase_ = Phase::Failed;
          return;
        }
        case Phase::Read: {
          char buf[64];
          std::size_t n = 0;
          if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
            got_.append(buf, n);
            if (got_.size() >= kPing.size()) phase_ = Phase::Write;
            continue;
          }
          if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ) phase_ = Phase::Failed;
          return;
        }
        case Phase::Write: {
          std::size_t n = 0;
          if (!config_.payload.empty() &&
              SSL_write_ex(ssl_, config_.payload.data(), config_.payload.size(), &n) != 1) {
            phase_ = Phase::Failed;
            return;
          }
          if (config_.close_notify) SSL_shutdown(ssl_);
          phase_ = Phase::Done;
          return;
        }
        case Phase::Done:
        case Phase::Failed:
          return;
      }
    }
  }

  // One flight of records, as the input treats it.
  void deliver(std::string flight) {
    const std::uint8_t op = ops_.byte();
    switch (op % 8) {
      case 4: {  // flip a byte
        const std::size_t at = ops_.u16() % flight.size();
        flight[at] = static_cast<char>(flight[at] ^ (ops_.byte() | 1));
        mutated_ = true;
        break;
      }
      case 5:  // cut off, and the connection ends there
        flight.resize(ops_.u16() % flight.size());
        closed_ = true;
        mutated_ = true;
        break;
      case 6: {  // bytes inserted
        const std::size_t at = ops_.u16() % (flight.size() + 1);
        const std::string_view extra = ops_.take(1 + ops_.byte() % 16);
        flight.insert(at, extra);
        mutated_ = true;
        break;
      }
      case 7:  // lost
        mutated_ = true;
        return;
      default:
        break;
    }
    std::size_t at = 0;
    for (const std::size_t n :
         sq::fuzz::pieces(flight.size(), config_.seed + pieces_++, config_.longest)) {
      to_client_.push_back(flight.substr(at, n));
      at += n;
    }
  }

  const Config& config_;
  sq::fuzz::Choices& ops_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  Phase phase_ = Phase::Handshake;
  std::string got_;
  std::string to_server_;
  std::deque<std::string> to_client_;
  bool closed_ = false;
  bool mutated_ = false;
  std::uint32_t pieces_ = 0;
};

// The client's stream: reads what the peer delivered, writes to the server;
// never waits (waiting lets the server run).
class WireTransport final : public sq::net::Transport {
 public:
  WireTransport(Peer& peer, const Config& config) : peer_(peer), config_(config) {}

  sq::net::IoResult<std::size_t> try_read(sq::net::ByteSpan buf) override {
    read_blocked_ = true;
    if (config_.stutter_reads && (flip_ = !flip_)) return would_block();
    if (peer_.has_bytes()) return peer_.read(buf.data(), buf.size());
    if (peer_.closed()) return std::size_t{0};
    return would_block();
  }
  sq::net::IoResult<std::size_t> try_write(sq::net::ConstByteSpan buf) override {
    read_blocked_ = false;
    if (config_.stutter_writes && (flip_ = !flip_)) return would_block();
    std::size_t n = buf.size();
    if (config_.write_limit != 0) n = std::min(n, config_.write_limit);
    peer_.from_client({reinterpret_cast<const char*>(buf.data()), n});
    return n;
  }
  sq::net::IoResult<void> try_flush() override { return {}; }
  sq::net::IoResult<void> try_shutdown() override { return {}; }
  asio::awaitable<sq::net::IoResult<void>> wait_ready() override {
    if (read_blocked_ && !peer_.has_bytes() && !peer_.step() && !peer_.has_bytes()) {
      peer_.give_up();
    }
    co_return sq::net::IoResult<void>{};
  }

 private:
  static sq::net::IoResult<std::size_t> would_block() {
    return std::unexpected(sq::IoError::os(EAGAIN));
  }
  Peer& peer_;
  const Config& config_;
  bool read_blocked_ = true;
  bool flip_ = false;
};

struct Result {
  bool done = false;
  bool handshake = false;
  bool clean_end = false;
  bool close_notify_seen = false;
  std::string data;
  std::optional<std::string> failure;
};

asio::awaitable<void> client(Peer& peer, const Config& config, Result& out) {
  const sq::net::Host host = sq::net::DomainName{std::string(kHost)};
  auto stream = co_await sq::tls::handshake(setup().client, host,
                                            std::make_unique<WireTransport>(peer, config));
  if (!stream) {
    out.failure = sq::debug_string(stream.error());
    out.done = true;
    co_return;
  }
  out.handshake = true;
  sq::tls::SecureStream& s = **stream;
  if (auto w = co_await sq::net::async_write_all(s, std::as_bytes(std::span(kPing))); !w) {
    out.failure = sq::debug_string(w.error());
    out.done = true;
    co_return;
  }
  std::vector<std::byte> buf(config.read_size);
  for (;;) {
    auto got = co_await sq::net::async_read(s, buf);
    if (!got) {
      out.failure = sq::debug_string(got.error());
      break;
    }
    if (*got == 0) {
      out.clean_end = true;
      out.close_notify_seen = (SSL_get_shutdown(s.native()) & SSL_RECEIVED_SHUTDOWN) != 0;
      break;
    }
    out.data.append(reinterpret_cast<const char*>(buf.data()), *got);
  }
  if (config.client_shutdown) (void)s.try_shutdown();
  out.done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup();
  g_random = 0x5eed;
  sq::fuzz::Choices in(data, size);
  Config config;
  const std::uint8_t flags = in.byte();
  config.tls13 = (flags & 1) == 0;
  config.tickets = (flags & 2) != 0;
  config.close_notify = (flags & 4) == 0;
  config.stutter_reads = (flags & 8) != 0;
  config.stutter_writes = (flags & 16) != 0;
  config.client_shutdown = (flags & 32) != 0;
  const std::size_t payload_size = in.u16() % 40000;
  for (std::size_t i = 0; i < payload_size; ++i) config.payload += static_cast<char>('a' + i % 23);
  config.read_size = 1 + in.u16() % 17000;
  config.write_limit = in.u16() % 600;
  config.seed = in.u32();
  config.longest = 1 + in.u16() % 6000;

  Peer peer(config, in);
  Result result;
  {
    asio::io_context io;
    asio::co_spawn(io, client(peer, config, result), asio::detached);
    io.run();
  }
  ERR_clear_error();

  SQ_FUZZ_CHECK(result.done);
  SQ_FUZZ_CHECK(std::string_view(config.payload).starts_with(result.data));
  if (result.failure) SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(*result.failure));
  // The bridge reports the end of the stream to OpenSSL, so an end without
  // close_notify is a failure, never a clean end of a truncated payload.
  if (result.clean_end) SQ_FUZZ_CHECK(result.close_notify_seen && result.data == config.payload);
  if (!peer.mutated()) {
    SQ_FUZZ_CHECK(result.handshake);
    if (config.close_notify) SQ_FUZZ_CHECK(result.clean_end && result.data == config.payload);
  }
  return 0;
}
