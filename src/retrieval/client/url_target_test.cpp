/*
 * Checks how a parsed URL, and a proxy setting that goes through parse_proxy_url, turn into a
 * connect target. Each result is flattened to one line of host kind, host, port and TLS, so a row
 * in a table pins all of them at once. Failures are compared by their debug rendering in the same
 * column.
 */
#include "retrieval/client/url_target.h"

#include <gtest/gtest.h>

#include <string>

#include "base/debug_writer.h"
#include "retrieval/client/env_proxy.h"

namespace sq::client {
namespace {

// Takes address arrays of either length; numbers are printed in decimal, so 0x7f comes out as 127.
std::string bytes_of(const auto& bytes) {
  std::string out;
  for (auto b : bytes) {
    // Empty only before the first number, so no dot leads the text.
    if (!out.empty()) out += '.';
    out += std::to_string(b);
  }
  return out;
}

// "domain example.com 443 tls", "ipv4 127.0.0.1 80", "ipv6 0.0.….1 443 tls".
std::string describe(const net::ConnectTarget& t) {
  std::string out;
  if (const auto* d = std::get_if<net::DomainName>(&t.host)) {
    out = "domain " + d->name;
  } else if (const auto* v4 = std::get_if<net::Ipv4Address>(&t.host)) {
    out = "ipv4 " + bytes_of(v4->bytes);
  } else {
    // std::get throws if the host is none of the three kinds, so a new kind would fail the test
    // rather than be misnamed.
    out = "ipv6 " + bytes_of(std::get<net::Ipv6Address>(t.host).bytes);
  }
  out += ' ' + std::to_string(t.port);
  if (t.tls) out += " tls";
  return out;
}

// Fifteen zero bytes and a one; the cases append port and TLS.
const std::string kLoopback6 = "ipv6 0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1";

TEST(RoutingUrlTargetTest, FromUrl) {
  struct Case {
    const char* url;
    std::string expected;  // describe() or the failure's rendering
  };
  const Case cases[] = {
      {"https://example.com/", "domain example.com 443 tls"},
      {"http://example.com/", "domain example.com 80"},
      {"https://EXAMPLE.com:8443/x", "domain example.com 8443 tls"},
      {"https://example.com:443/", "domain example.com 443 tls"},
      {"http://example.com:0/", "domain example.com 0"},
      {"http://127.0.0.1:81/", "ipv4 127.0.0.1 81"},
      // The address comes from the URL's own host parse, legacy forms included.
      {"https://0x7f.1/", "ipv4 127.0.0.1 443 tls"},
      {"https://[::1]/", kLoopback6 + " 443 tls"},
      {"http://[::ffff:1.2.3.4]:8080/", "ipv6 0.0.0.0.0.0.0.0.0.0.255.255.1.2.3.4 8080"},
      // Any scheme other than https connects plainly, on port 80 by default.
      {"ws://example.com/", "domain example.com 80"},
      {"foo://example.com/", "domain example.com 80"},
      {"foo:opaque", "\"invalid URL, host is missing\""},
      {"file:///etc/hosts", "\"invalid URL, host is missing\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = url::Url::parse(c.url);
    // Rows that expect a failure must parse too: the error has to come from url_target, not from
    // the parser.
    ASSERT_TRUE(url.has_value());
    auto t = url_target(*url);
    // An explicit port 0 stays 0, since the default replaces only an absent port.
    EXPECT_EQ(t ? describe(*t) : debug_string(t.error()), c.expected);
  }
}

TEST(RoutingUrlTargetTest, FromProxyValue) {
  struct Case {
    const char* value;
    std::string expected;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "domain proxy.test 3128"},
      {"https://proxy.test", "domain proxy.test 443 tls"},
      {"proxy.test", "domain proxy.test 80"},
      {"192.0.2.10:3128", "ipv4 192.0.2.10 3128"},
      {"https://[::1]:8443", kLoopback6 + " 8443 tls"},
      {"http://user:pw@[::1]", kLoopback6 + " 80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto ep = parse_proxy_url(c.value);
    ASSERT_TRUE(ep.has_value());
    // Only the target is compared, so the user and password in the last row must leave host and
    // port unaffected.
    EXPECT_EQ(describe(ep->target), c.expected);
  }
}

}  // namespace
}  // namespace sq::client
