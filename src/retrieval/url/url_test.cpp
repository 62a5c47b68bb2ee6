#include "retrieval/url/url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "base/debug_writer.h"

namespace sq::url {
namespace {

constexpr std::string_view kSpotUrl = "https://api.coinbase.com/v2/prices/spot?currency=USD";

std::string render(const Url& u) {
  std::string out;
  DebugWriter w(out);
  u.debug(w);
  return out;
}

Url must_parse(std::string_view input) {
  auto u = Url::parse(input);
  EXPECT_TRUE(u.has_value()) << input << " failed with " << u.error().name();
  return u ? *u : *Url::parse("x:");
}

struct RenderCase {
  const char* name;
  const char* input;
  const char* rendering;
};

TEST(UrlRenderingTest, Table) {
  const RenderCase cases[] = {
      {"program url", "https://api.coinbase.com/v2/prices/spot?currency=USD",
       "Url { scheme: \"https\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: Some(Domain(\"api.coinbase.com\")), port: None, path: \"/v2/prices/spot\", "
       "query: Some(\"currency=USD\"), fragment: None }"},
      {"credentials, port, empty query and fragment", "HTTP://User:Pa%20ss@EXAMPLE.com:8080/?#",
       "Url { scheme: \"http\", cannot_be_a_base: false, username: \"User\", "
       "password: Some(\"Pa%20ss\"), host: Some(Domain(\"example.com\")), port: Some(8080), "
       "path: \"/\", query: Some(\"\"), fragment: Some(\"\") }"},
      {"user without password", "https://user@h/",
       "Url { scheme: \"https\", cannot_be_a_base: false, username: \"user\", password: None, "
       "host: Some(Domain(\"h\")), port: None, path: \"/\", query: None, fragment: None }"},
      {"ipv4 host in hex and default port", "http://0x7F.1:80/a",
       "Url { scheme: \"http\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: Some(Ipv4(127.0.0.1)), port: None, path: \"/a\", query: None, fragment: None }"},
      {"ipv6 host", "https://[2001:DB8:0:0:1:0:0:1]:8443/",
       "Url { scheme: \"https\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: Some(Ipv6(2001:db8::1:0:0:1)), port: Some(8443), path: \"/\", query: None, "
       "fragment: None }"},
      {"ipv4-mapped ipv6 host", "http://[::ffff:192.0.2.1]/",
       "Url { scheme: \"http\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: Some(Ipv6(::ffff:192.0.2.1)), port: None, path: \"/\", query: None, "
       "fragment: None }"},
      {"opaque path", "mailto:someone@example.com?subject=hi",
       "Url { scheme: \"mailto\", cannot_be_a_base: true, username: \"\", password: None, "
       "host: None, port: None, path: \"someone@example.com\", query: Some(\"subject=hi\"), "
       "fragment: None }"},
      {"file url with empty host", "file:///etc/hosts",
       "Url { scheme: \"file\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: Some(Domain(\"\")), port: None, path: \"/etc/hosts\", query: None, "
       "fragment: None }"},
      {"no host, path guarded by /.", "web+demo:/.//not-a-host/",
       "Url { scheme: \"web+demo\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: None, port: None, path: \"//not-a-host/\", query: None, fragment: None }"},
      {"opaque host of a non-special scheme", "sc://H%41st/x#frag",
       "Url { scheme: \"sc\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: Some(Domain(\"H%41st\")), port: None, path: \"/x\", query: None, "
       "fragment: Some(\"frag\") }"},
      {"international domain",
       "https://B\xC3\xBC"
       "cher.de/",
       "Url { scheme: \"https\", cannot_be_a_base: false, username: \"\", password: None, "
       "host: Some(Domain(\"xn--bcher-kva.de\")), port: None, path: \"/\", query: None, "
       "fragment: None }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = Url::parse(c.input);
    ASSERT_TRUE(u.has_value()) << u.error().name();
    EXPECT_EQ(render(*u), c.rendering);
  }
}

struct FailureCase {
  const char* name;
  const char* input;
  const char* base;  // nullptr: none
  UrlError::Kind kind;
};

TEST(UrlFailureTest, Table) {
  using K = UrlError::Kind;
  const FailureCase cases[] = {
      {"special scheme without host", "https://", nullptr, K::EmptyHost},
      {"credentials without host", "http://user@/x", nullptr, K::EmptyHost},
      {"empty host before port", "sc://:80/", nullptr, K::EmptyHost},
      {"disallowed code point", "https://\xEF\xB7\x90zyx.com/", nullptr, K::IdnaError},
      {"bidi rule",
       "https://\xD9\x8A"
       "a/",
       nullptr, K::IdnaError},
      {"invalid utf-8 in host", "https://a\xFF.com/", nullptr, K::IdnaError},
      {"host empty after mapping", "https://\xC2\xAD/", nullptr, K::IdnaError},
      {"port not a number", "http://h:8x/", nullptr, K::InvalidPort},
      {"port too big", "http://h:65536/", nullptr, K::InvalidPort},
      {"port far too big", "http://h:99999999999999999999/", nullptr, K::InvalidPort},
      {"ipv4 part too big", "http://1.256.0.0/", nullptr, K::InvalidIpv4Address},
      {"ipv4 too many parts", "http://1.2.3.4.5/", nullptr, K::InvalidIpv4Address},
      {"ipv4 last part too big", "http://1.2.3.4294967296/", nullptr, K::InvalidIpv4Address},
      {"ipv4 bad octal", "http://09/", nullptr, K::InvalidIpv4Address},
      {"ipv6 unclosed", "http://[::1/", nullptr, K::InvalidIpv6Address},
      {"ipv6 two compressions", "http://[1::2::3]/", nullptr, K::InvalidIpv6Address},
      {"ipv6 too many pieces", "http://[1:2:3:4:5:6:7:8:9]/", nullptr, K::InvalidIpv6Address},
      {"ipv6 embedded ipv4 short", "http://[::1.2.3]/", nullptr, K::InvalidIpv6Address},
      {"space in host", "http://a b/", nullptr, K::InvalidDomainCharacter},
      {"percent-encoded forbidden", "http://a%2Fb/", nullptr, K::InvalidDomainCharacter},
      {"forbidden in opaque host", "sc://a<b/", nullptr, K::InvalidDomainCharacter},
      {"relative without base", "/v2/prices", nullptr, K::RelativeUrlWithoutBase},
      {"proxy address and port", "192.0.2.10:3128", nullptr, K::RelativeUrlWithoutBase},
      {"empty input", "", nullptr, K::RelativeUrlWithoutBase},
      {"relative against opaque base", "x", "mailto:a@b", K::RelativeUrlWithCannotBeABaseBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<Url, UrlError> u = std::unexpected(UrlError(K::Overflow));
    if (c.base) {
      Url base = must_parse(c.base);
      u = Url::parse(c.input, base);
    } else {
      u = Url::parse(c.input);
    }
    ASSERT_FALSE(u.has_value()) << "parsed as " << u->href();
    EXPECT_EQ(u.error().kind(), c.kind) << u.error().name();
  }
}

TEST(UrlFailureTest, RenderingAndSummary) {
  using K = UrlError::Kind;
  const std::tuple<K, const char*, const char*> cases[] = {
      {K::EmptyHost, "EmptyHost", "empty host"},
      {K::IdnaError, "IdnaError", "invalid international domain name"},
      {K::InvalidPort, "InvalidPort", "invalid port number"},
      {K::InvalidIpv4Address, "InvalidIpv4Address", "invalid IPv4 address"},
      {K::InvalidIpv6Address, "InvalidIpv6Address", "invalid IPv6 address"},
      {K::InvalidDomainCharacter, "InvalidDomainCharacter", "invalid domain character"},
      {K::RelativeUrlWithoutBase, "RelativeUrlWithoutBase", "relative URL without a base"},
      {K::RelativeUrlWithCannotBeABaseBase, "RelativeUrlWithCannotBeABaseBase",
       "relative URL with a cannot-be-a-base base"},
      {K::Overflow, "Overflow", "URLs more than 4 GB are not supported"},
  };
  for (const auto& [kind, name, summary] : cases) {
    SCOPED_TRACE(name);
    UrlError e(kind);
    EXPECT_EQ(debug_string(e), name);
    EXPECT_EQ(summary_string(e), summary);
    // As a cause inside another record, through the Failure interface.
    FailurePtr owned = make_failure(UrlError(kind));
    EXPECT_EQ(debug_string(*owned), name);
  }
}

TEST(UrlPortsTest, DefaultsAndExplicit) {
  struct Case {
    const char* input;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> known;
    const char* host_str;
    const char* host_and_port;
  };
  const Case cases[] = {
      {"https://h/", std::nullopt, 443, "h", "h"},
      {"https://h:443/", std::nullopt, 443, "h", "h"},
      {"https://h:0443/", std::nullopt, 443, "h", "h"},
      {"https://h:80/", 80, 80, "h", "h:80"},
      {"http://h/", std::nullopt, 80, "h", "h"},
      {"http://h:80/", std::nullopt, 80, "h", "h"},
      {"http://h:443/", 443, 443, "h", "h:443"},
      {"http://h:/", std::nullopt, 80, "h", "h"},
      {"ws://h:80/", std::nullopt, 80, "h", "h"},
      {"wss://h/", std::nullopt, 443, "h", "h"},
      {"ftp://h:21/", std::nullopt, 21, "h", "h"},
      {"http://h:0/", 0, 0, "h", "h:0"},
      {"http://h:65535/", 65535, 65535, "h", "h:65535"},
      {"sc://h:80/", 80, 80, "h", "h:80"},
      {"sc://h/", std::nullopt, std::nullopt, "h", "h"},
      {"sc://h:7", 7, 7, "h", "h:7"},
      {"sc://h?q", std::nullopt, std::nullopt, "h", "h"},
      {"file:///x", std::nullopt, std::nullopt, "", ""},
      {"http://[::1]:8080/", 8080, 8080, "[::1]", "[::1]:8080"},
      {"https://u:p@h:8443/a?b#c", 8443, 8443, "h", "h:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Url u = must_parse(c.input);
    EXPECT_EQ(u.port(), c.port);
    EXPECT_EQ(u.port_or_known_default(), c.known);
    EXPECT_EQ(u.host_str(), std::optional<std::string_view>(c.host_str));
    EXPECT_EQ(u.host_and_port(), c.host_and_port);
  }
  EXPECT_EQ(must_parse("mailto:x").host_str(), std::nullopt);
  EXPECT_EQ(must_parse("mailto:x").host_and_port(), "");
  EXPECT_EQ(must_parse("sc:/.//p").host_and_port(), "");
}

TEST(UrlAddressesTest, Bytes) {
  Url v4 = must_parse("http://192.168.257/");  // the last part spans two bytes
  ASSERT_EQ(v4.host_kind(), HostKind::Ipv4);
  EXPECT_EQ(v4.ipv4(), (std::array<std::uint8_t, 4>{192, 168, 1, 1}));
  EXPECT_EQ(v4.host_str(), "192.168.1.1");

  Url oct = must_parse("http://0300.0250.0.01/");
  EXPECT_EQ(oct.ipv4(), (std::array<std::uint8_t, 4>{192, 168, 0, 1}));

  Url v6 = must_parse("http://[2001:db8::1]/");
  ASSERT_EQ(v6.host_kind(), HostKind::Ipv6);
  EXPECT_EQ(v6.ipv6(), (std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 1}));
  EXPECT_EQ(v6.host_str(), "[2001:db8::1]");

  Url mapped = must_parse("http://[::ffff:10.0.0.1]/");
  EXPECT_EQ(mapped.ipv6(),
            (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}));
  EXPECT_EQ(mapped.host_str(), "[::ffff:a00:1]");

  // Resolved against a base, the address comes from the base.
  Url rel = *Url::parse("/x", v6);
  EXPECT_EQ(rel.ipv6(), v6.ipv6());
  EXPECT_EQ(rel.host_kind(), HostKind::Ipv6);

  EXPECT_EQ(must_parse("http://example.com/").host_kind(), HostKind::Domain);
  EXPECT_EQ(must_parse("sc://1.2.3.4/").host_kind(), HostKind::Domain);  // opaque
  EXPECT_EQ(must_parse("sc:x").host_kind(), HostKind::None);
}

TEST(UrlRefererTest, WithoutCredentialsAndFragment) {
  struct Case {
    const char* input;
    const char* referer;
  };
  const Case cases[] = {
      {"https://user:pass@h.example:8443/a/b?q=1#frag", "https://h.example:8443/a/b?q=1"},
      {"https://user@h/p#f", "https://h/p"},
      {"https://:pass@h/", "https://h/"},
      {"https://h/p?q", "https://h/p?q"},
      {"https://h/p#", "https://h/p"},
      {"http://u:p@[::1]:81/", "http://[::1]:81/"},
      {"mailto:x#y", "mailto:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Url u = must_parse(c.input);
    u.clear_credentials();
    u.clear_fragment();
    EXPECT_EQ(u.href(), c.referer);
    EXPECT_EQ(u.username(), "");
    EXPECT_EQ(u.password(), std::nullopt);
    EXPECT_EQ(u.fragment(), std::nullopt);
    // Every component still reads the same as a fresh parse of the result.
    Url fresh = must_parse(c.referer);
    EXPECT_EQ(render(u), render(fresh));
    EXPECT_EQ(u.path_and_query(), fresh.path_and_query());
    EXPECT_EQ(u.port_or_known_default(), fresh.port_or_known_default());
  }
}

TEST(UrlResolveTest, RedirectLocations) {
  Url base = must_parse(kSpotUrl);
  struct Case {
    const char* location;
    const char* href;
  };
  const Case cases[] = {
      {"/v2/other", "https://api.coinbase.com/v2/other"},
      {"other?x=1", "https://api.coinbase.com/v2/prices/other?x=1"},
      {"../../v3/", "https://api.coinbase.com/v3/"},
      {"?currency=EUR", "https://api.coinbase.com/v2/prices/spot?currency=EUR"},
      {"#f", "https://api.coinbase.com/v2/prices/spot?currency=USD#f"},
      {"", "https://api.coinbase.com/v2/prices/spot?currency=USD"},
      {"//mirror.example:8443/p", "https://mirror.example:8443/p"},
      {"http://plain.example/", "http://plain.example/"},
      {"https:/v2/x", "https://api.coinbase.com/v2/x"},
      {"HTTPS://API.COINBASE.COM:443/a b", "https://api.coinbase.com/a%20b"},
      {"\\\\other.example\\p", "https://other.example/p"},
      {"ftp://files.example/x", "ftp://files.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto u = Url::parse(c.location, base);
    ASSERT_TRUE(u.has_value()) << u.error().name();
    EXPECT_EQ(u->href(), c.href);
  }
  EXPECT_FALSE(Url::parse("https://", base).has_value());
  EXPECT_FALSE(Url::parse("http://[::1", base).has_value());
}

TEST(UrlResolveTest, OriginFormTarget) {
  struct Case {
    const char* input;
    const char* target;
  };
  const Case cases[] = {
      {"https://api.coinbase.com/v2/prices/spot?currency=USD", "/v2/prices/spot?currency=USD"},
      {"https://h", "/"},
      {"http://h/a?", "/a?"},
      {"http://h/a#frag", "/a"},
      {"http://h/a?b#frag", "/a?b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(must_parse(c.input).path_and_query(), c.target);
  }
}

// How proxy values from the environment read: an address and port does not
// begin with a scheme, a host name and port reads as scheme and opaque path.
TEST(UrlProxyValuesTest, ShapesTheProxyReaderRelisOn) {
  auto bare = Url::parse("192.0.2.10:3128");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().kind(), UrlError::Kind::RelativeUrlWithoutBase);

  Url named = must_parse("proxy.example:3128");
  EXPECT_EQ(named.scheme(), "proxy.example");
  EXPECT_EQ(named.host_str(), std::nullopt);

  Url full = must_parse("http://u%40x:p%3Aw@proxy.example:3128/");
  EXPECT_EQ(full.username(), "u%40x");
  EXPECT_EQ(full.password(), "p%3Aw");
  EXPECT_EQ(full.host_str(), "proxy.example");
  EXPECT_EQ(full.port(), 3128);

  Url dflt = must_parse("https://proxy.example:443");
  EXPECT_EQ(dflt.port(), std::nullopt);
  EXPECT_EQ(dflt.href(), "https://proxy.example/");

  Url socks = must_parse("socks5://proxy.example:1080");
  EXPECT_FALSE(socks.is_special());
  EXPECT_EQ(socks.port(), 1080);
}

TEST(UrlCopyTest, IndependentValues) {
  Url a = must_parse("https://u:p@h:8443/p?q#f");
  Url b = a;
  b.clear_credentials();
  b.clear_fragment();
  EXPECT_EQ(a.href(), "https://u:p@h:8443/p?q#f");
  EXPECT_EQ(a.username(), "u");
  EXPECT_EQ(b.href(), "https://h:8443/p?q");
  EXPECT_EQ(b.query(), "q");
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(b == must_parse("https://h:8443/p?q"));
}

// Hostile inputs: every one parses or fails, never reads outside its buffer
// (each input lives in a heap block of exactly its size), and whatever parses
// serializes to a text that parses back to itself.
TEST(UrlRobustnessTest, HostileInputs) {
  std::string long_path = "http://h/" + std::string(100000, 'a');
  std::string many_dots = "http://h/";
  for (int i = 0; i < 5000; ++i) many_dots += "../";
  std::string long_host = "http://" + std::string(70000, 'x') + "/";
  std::string long_idn = "http://";
  for (int i = 0; i < 20000; ++i) long_idn += "\xC3\xA9";
  const std::string inputs[] = {
      std::string("http://h/\0x", 11),
      "http://h/\xFF\xFE",
      "sc:\xC3",
      "https://[",
      "https://[]",
      "https://[:",
      "https://[::1.",
      "https://[1:2:3:4:5:6:7:1.2.3.4]",
      "file:",
      "file:C|",
      "file://C|",
      "file:/..",
      "\\\\",
      "http:\\\\",
      "a:",
      ":",
      "%",
      "http://%",
      "http://%zz/",
      "http://%ef%bf%bd/",
      "http://0x/",
      "http://0x100000000/",
      "http://1.2.3.4./",
      "http://./",
      "http://../",
      "sc://@/",
      "sc://a@b@c:d@e/",
      "http://::@c@d:2",
      "http://h:/",
      "non-special:opaque  \t?",
      long_path,
      many_dots,
      long_host,
      long_idn,
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 40));
    auto buf = std::make_unique<char[]>(in.size());
    std::memcpy(buf.get(), in.data(), in.size());
    auto u = Url::parse(std::string_view(buf.get(), in.size()));
    if (!u) continue;
    auto again = Url::parse(u->href());
    ASSERT_TRUE(again.has_value()) << u->href().substr(0, 80);
    EXPECT_EQ(again->href(), u->href());
  }
}

}  // namespace
}  // namespace sq::url
