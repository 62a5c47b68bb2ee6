#pragma once
// Test helpers for the TLS layer: a test CA and certificates made at run time,
// and an OpenSSL server that runs a script in a thread of the test, on a socket
// or on the peer side of net's in-memory Transport (whose faults cut reads and
// writes short, answer "not ready" first, or fail on demand).

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "retrieval/net/testing/memory_transport.h"
#include "retrieval/tls/tls_context.h"

namespace sq::tls::testing {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate with its key.
struct Identity {
  X509Ptr cert;
  PkeyPtr key;
};

struct CertSpec {
  std::string common_name;
  std::string subject_alt_names;  // "DNS:a.test,IP:127.0.0.1"; empty: none
  long not_before_days = -1;
  long not_after_days = 30;
  bool self_signed = false;
};

// A self-signed CA certificate (basic constraints CA, key usage keyCertSign)
// with a fresh P-256 key, valid over the given days from now.
Identity make_ca_identity(const std::string& common_name, long not_before_days = -1,
                          long not_after_days = 30);

// The certificate's DER encoding and its PEM block.
std::vector<unsigned char> der_of(X509* cert);
std::string pem_of(X509* cert);

// The test CA, made once per process in a temporary directory. SSL_CERT_FILE
// names its certificate from the first call on, so call it before the first
// context build of the process.
class TestPki {
 public:
  static TestPki& instance();

  Identity issue(const CertSpec& wanted) const;
  const std::string& ca_file() const { return ca_file_; }

 private:
  TestPki();
  Identity ca_;
  std::string dir_;
  std::string ca_file_;
};

// One client context for the test process, built after the test CA exists
// (so that SSL_CERT_FILE names it). Throws when the build fails.
const TlsContext& client_context();

enum class Script {
  // Handshake, read "ping", answer "pong", then close with close_notify.
  PongThenCloseNotify,
  // The same, then close the TCP connection without close_notify.
  PongThenAbruptClose,
  // Both again with "pong" sent as four records of one byte.
  PongInRecordsThenCloseNotify,
  PongInRecordsThenAbruptClose,
  // Handshake, then echo what arrives until the client closes.
  Echo,
  // Handshake only (the client is expected to refuse), then wait for the close.
  HandshakeOnly,
  // Not TLS at all: a plain HTTP answer, then close.
  NotTls,
  // Read the client's first bytes, then close in the middle of the handshake.
  CloseMidHandshake,
  // Accept and never answer until the client closes.
  Silent,
  // No TLS: read "ping", answer "pong", close.
  PlainPong,
  // TLS inside TLS: the outer handshake, then an inner handshake with the
  // inner identity over it, then PongThenCloseNotify inside.
  Tunnel,
};

struct ServerReport {
  bool handshake_done = false;
  std::optional<std::string> server_name;  // SNI as the server saw it
  std::string received;                    // application bytes read
  bool saw_close_notify = false;           // the client's close_notify arrived
};

// An OpenSSL server on one connected socket, the first connection on a
// listener, or the peer side of a MemoryTransport, running `script` in its own
// thread. Joined on destruction.
class TestServer {
 public:
  TestServer(Identity identity, Script script, std::optional<Identity> inner = std::nullopt);
  ~TestServer();

  // Serves the given connected socket (takes ownership).
  void serve_socket(int fd);
  // Serves the peer side of the MemoryTransport over `script`.
  void serve_peer(std::shared_ptr<net::testing::TransportScript> script);
  // Listens on 127.0.0.1 or ::1 and serves the first connection; returns the port.
  std::uint16_t listen(int family);
  // Waits for the script to finish and returns what the server saw.
  const ServerReport& finish();

  // The server's end of its connection.
  class Wire;

 private:
  void run(Wire& wire);
  Identity identity_;
  std::optional<Identity> inner_;
  Script script_;
  std::thread thread_;
  ServerReport report_;
  bool joined_ = false;
};

// Runs `task` on a fresh loop until it finishes (at most 20 seconds).
template <class T>
std::optional<T> run_loop(std::function<asio::awaitable<T>(asio::any_io_executor)> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await task(io.get_executor())); },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

// The rendering that an OpenSslError of the stack should have, built from
// OpenSSL's texts at run time and the entry's own origin.
std::string expected_entry(unsigned long code, const std::optional<std::string>& function,
                           const std::string& file, std::uint32_t line,
                           const std::optional<std::string>& data = std::nullopt);

}  // namespace sq::tls::testing
