#include "retrieval/client/env_proxy.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/debug_writer.h"
#include "base/icu_library.h"
#include "retrieval/client/testing/env_lookup.h"

namespace sq::client {
namespace {

using testing::env_of;

std::string render(const std::optional<ProxyEndpoint>& ep) {
  if (!ep) return "unusable";
  std::string out;
  DebugWriter w(out);
  ep->debug(w);
  if (ep->credentials) out += " " + *ep->credentials;
  return out;
}

TEST(RoutingProxyValueTest, Parse) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::string_view want;
  };
  const Case cases[] = {
      {"http_url", "http://proxy.test:3128",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: None }"},
      {"https_url", "https://proxy.test",
       "ProxyEndpoint { kind: Https, authority: \"proxy.test\", credentials: None }"},
      {"default_port_dropped_http", "http://proxy.test:80/",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: None }"},
      {"default_port_dropped_https", "https://proxy.test:443",
       "ProxyEndpoint { kind: Https, authority: \"proxy.test\", credentials: None }"},
      {"other_default_port_kept", "http://proxy.test:443",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:443\", credentials: None }"},
      {"normalized_host", "HTTP://Proxy.TEST:3128",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: None }"},
      {"address_and_port_without_scheme", "192.0.2.10:3128",
       "ProxyEndpoint { kind: Http, authority: \"192.0.2.10:3128\", credentials: None }"},
      {"name_and_port_without_scheme", "proxy.test:3128",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: None }"},
      {"name_without_scheme", "proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: None }"},
      {"ipv6", "http://[::1]:3128",
       "ProxyEndpoint { kind: Http, authority: \"[::1]:3128\", credentials: None }"},
      {"surrounding_ascii_space", "  http://proxy.test:3128 ",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: None }"},
      {"path_ignored", "http://proxy.test:3128/some/path?q",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: None }"},
      {"credentials", "http://user:pass@proxy.test:3128",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: Some(Sensitive) } "
       "Basic dXNlcjpwYXNz"},
      {"credentials_percent_decoded", "http://user:pa%40ss@proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: Some(Sensitive) } "
       "Basic dXNlcjpwYUBzcw=="},
      {"credentials_utf8", "http://us%C3%A9r:p%20w@proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: Some(Sensitive) } "
       "Basic dXPDqXI6cCB3"},
      {"credentials_invalid_utf8_replaced", "http://us%FFer:pw@proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: Some(Sensitive) } "
       "Basic dXPvv71lcjpwdw=="},
      {"colon_in_password", "http://a:b:c@proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: Some(Sensitive) } "
       "Basic YTpiOmM="},
      {"empty_user_with_password", "http://:secret@proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: Some(Sensitive) } "
       "Basic OnNlY3JldA=="},
      {"user_without_password", "http://user@proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: None }"},
      {"user_with_empty_password", "http://user:@proxy.test",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test\", credentials: None }"},
      {"credentials_without_scheme", "user:pass@192.0.2.10:3128",
       "ProxyEndpoint { kind: Http, authority: \"192.0.2.10:3128\", credentials: Some(Sensitive) } "
       "Basic dXNlcjpwYXNz"},
      {"socks5", "socks5://proxy.test:1080", "unusable"},
      {"socks5h", "socks5h://proxy.test:1080", "unusable"},
      {"ftp", "ftp://proxy.test", "unusable"},
      {"empty", "", "unusable"},
      {"blank", " \t ", "unusable"},
      {"unicode_blank", "\u3000\u00a0", "unusable"},
      {"invalid_utf8", "http://proxy.test\xff", "unusable"},
      {"truncated_utf8", "http://proxy.test/\xc3", "unusable"},
      {"bad_port", "http://proxy.test:99999", "unusable"},
      {"no_host", "http://", "unusable"},
      {"bad_port_without_scheme", "proxy.test:99999", "unusable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(usable_proxy_value(c.raw)), c.want) << c.name;
  }
}

// Without the ICU library a host that needs the UTS #46 mapping fails to parse
// like an invalid one. The hosts below fail with ICU too, so the same parse
// shows both sides in this process (end to end, the library is really hidden).
TEST(RoutingProxyValueTest, HostMappingFailureWithoutIcuIsNotAnUnsetValue) {
  struct Case {
    const char* name;
    std::string_view raw;
    std::string_view with_icu;
    std::string_view without_icu;
  };
  const std::string unprocessable =
      std::string("UnprocessableProxy(\"") + kProxyHostNeedsIcu + "\")";
  const Case cases[] = {
      {"http_url", "http://%ff.test:3128", "unusable", unprocessable},
      {"https_url", "HTTPS://%ff.test", "unusable", unprocessable},
      {"without_scheme", "%ff.test:3128", "unusable", unprocessable},
      {"other_special_scheme", "ftp://%ff.test", "unusable", "unusable"},
      {"non_special_scheme", "socks5://%ff.test", "unusable", "unusable"},
      {"ascii_host_needs_no_library", "http://proxy.test:3128",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: None }",
       "ProxyEndpoint { kind: Http, authority: \"proxy.test:3128\", credentials: None }"},
      {"other_failure_stays_unusable", "http://proxy.test:99999", "unusable", "unusable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(usable_proxy_value(c.raw, true)), c.with_icu) << c.name;
    EXPECT_EQ(render(usable_proxy_value(c.raw, false)), c.without_icu) << c.name;
  }
  auto https = parse_proxy_url("https://%ff.test", false);
  ASSERT_TRUE(https);
  EXPECT_EQ(https->kind(), ProxyKind::Https);
  EXPECT_FALSE(https->authorization_field());
}

// An unprocessable value keeps its place: a lower-ranked variable never
// stands in for it.
TEST(RoutingProxyTableTest, UnprocessableValueKeepsItsPlace) {
  const auto env = env_of({{"HTTPS_PROXY", "http://%ff.test:1"},
                           {"https_proxy", "hl.test:1"},
                           {"HTTP_PROXY", "hu.test:2"}});
  const auto with_icu = EnvProxyTable::from_environment(env, true);
  ASSERT_TRUE(with_icu.https());
  EXPECT_EQ(with_icu.https()->authority, "hl.test:1");
  const auto without_icu = EnvProxyTable::from_environment(env, false);
  ASSERT_TRUE(without_icu.https());
  EXPECT_EQ(without_icu.https()->unprocessable, kProxyHostNeedsIcu);
  ASSERT_TRUE(without_icu.http());
  EXPECT_EQ(without_icu.http()->authority, "hu.test:2");
}

TEST(RoutingProxyValueTest, ContactPortAndAuthorizationField) {
  auto http = parse_proxy_url("http://u:p@proxy.test");
  auto https = parse_proxy_url("https://proxy.test");
  auto explicit_port = parse_proxy_url("https://proxy.test:8443");
  ASSERT_TRUE(http && https && explicit_port);
  EXPECT_EQ(http->target.port, 80);
  EXPECT_EQ(https->target.port, 443);
  EXPECT_EQ(explicit_port->target.port, 8443);
  auto field = http->authorization_field();
  ASSERT_TRUE(field);
  EXPECT_EQ(field->name, "proxy-authorization");
  EXPECT_EQ(field->value, "Basic dTpw");
  EXPECT_TRUE(field->sensitive);
  EXPECT_FALSE(https->authorization_field());
}

TEST(RoutingProxyValueTest, TextHelpers) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_EQ(trim_unicode_space("\u2028 a b\u3000\t"), "a b");
  EXPECT_EQ(trim_unicode_space("\u200b"), "\u200b");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_space("  "), "");
  EXPECT_EQ(percent_decode_lossy("a%2fb%zz%4"), "a/b%zz%4");
  // Each maximal invalid sequence becomes one U+FFFD.
  EXPECT_EQ(percent_decode_lossy("%E2%82x%FF%C3%A9"), "\uFFFDx\uFFFD\u00e9");
}

TEST(RoutingProxyTableTest, Precedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string_view http;  // the authority, or "" for no entry
    std::string_view https;
  };
  const Case cases[] = {
      {"nothing", {}, "", ""},
      {"https_upper", {{"HTTPS_PROXY", "hu.test:1"}}, "", "hu.test:1"},
      {"https_lower", {{"https_proxy", "hl.test:1"}}, "", "hl.test:1"},
      {"https_upper_before_lower",
       {{"HTTPS_PROXY", "hu.test:1"}, {"https_proxy", "hl.test:1"}},
       "",
       "hu.test:1"},
      {"https_upper_unusable",
       {{"HTTPS_PROXY", "socks5://s.test"}, {"https_proxy", "hl.test:1"}},
       "",
       "hl.test:1"},
      {"https_upper_blank", {{"HTTPS_PROXY", "  "}, {"https_proxy", "hl.test:1"}}, "", "hl.test:1"},
      {"https_upper_invalid_utf8",
       {{"HTTPS_PROXY", "h\xffu.test"}, {"https_proxy", "hl.test:1"}},
       "",
       "hl.test:1"},
      {"http_upper", {{"HTTP_PROXY", "pu.test:2"}}, "pu.test:2", ""},
      {"http_lower", {{"http_proxy", "pl.test:2"}}, "pl.test:2", ""},
      {"http_upper_before_lower",
       {{"HTTP_PROXY", "pu.test:2"}, {"http_proxy", "pl.test:2"}},
       "pu.test:2",
       ""},
      {"all_upper_replaces_both",
       {{"ALL_PROXY", "au.test:3"}, {"HTTPS_PROXY", "hu.test:1"}, {"HTTP_PROXY", "pu.test:2"}},
       "au.test:3",
       "au.test:3"},
      {"all_lower_replaces_both",
       {{"all_proxy", "al.test:3"}, {"HTTPS_PROXY", "hu.test:1"}},
       "al.test:3",
       "al.test:3"},
      {"all_upper_before_lower",
       {{"ALL_PROXY", "au.test:3"}, {"all_proxy", "al.test:3"}},
       "au.test:3",
       "au.test:3"},
      {"all_upper_socks_then_lower",
       {{"ALL_PROXY", "socks5://s.test:1080"},
        {"all_proxy", "al.test:3"},
        {"HTTPS_PROXY", "hu.test:1"}},
       "al.test:3",
       "al.test:3"},
      {"all_socks_then_https",
       {{"ALL_PROXY", "socks5://s.test:1080"}, {"HTTPS_PROXY", "hu.test:1"}},
       "",
       "hu.test:1"},
      {"cgi_drops_http", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "pu.test:2"}}, "", ""},
      {"cgi_empty_value", {{"REQUEST_METHOD", ""}, {"http_proxy", "pl.test:2"}}, "", ""},
      {"cgi_invalid_utf8_value",
       {{"REQUEST_METHOD", "\xff"}, {"HTTP_PROXY", "pu.test:2"}, {"HTTPS_PROXY", "hu.test:1"}},
       "",
       "hu.test:1"},
      {"cgi_keeps_all",
       {{"REQUEST_METHOD", "GET"}, {"ALL_PROXY", "au.test:3"}},
       "au.test:3",
       "au.test:3"},
  };
  for (const auto& c : cases) {
    auto table = EnvProxyTable::from_environment(env_of(c.env));
    EXPECT_EQ(table.http() ? table.http()->authority : "", c.http) << c.name;
    EXPECT_EQ(table.https() ? table.https()->authority : "", c.https) << c.name;
    EXPECT_EQ(table.find("http"), table.http() ? &*table.http() : nullptr) << c.name;
    EXPECT_EQ(table.find("https"), table.https() ? &*table.https() : nullptr) << c.name;
  }
}

TEST(RoutingProxyTableTest, LoadedOncePerProcess) {
  auto first = EnvProxyTable::load();
  ASSERT_NE(first, nullptr);
  ::setenv("HTTPS_PROXY", "http://late.test:1", 1);
  auto second = EnvProxyTable::load();
  ::unsetenv("HTTPS_PROXY");
  EXPECT_EQ(first, second);
  EXPECT_TRUE(!second->https() || second->https()->authority != "late.test:1");
}

bool icu_is_loaded() { return ::dlopen(kIcuLibrary, RTLD_LAZY | RTLD_NOLOAD) != nullptr; }

// Reading the environment's proxies opens ICU only for a host that needs the
// mapping: an ordinary run (no proxy, or an ASCII one) never pays for loading
// the library. Each row runs in a child of its own, since a library once
// opened stays open.
TEST(RoutingProxyTableTest, ReadingAsciiProxiesLeavesIcuUnloaded) {
  if (icu_is_loaded()) GTEST_SKIP() << "ICU is already loaded in this process (run the test alone)";
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool needs_icu;
  };
  const Case cases[] = {
      {"no_proxy_variables", {}, false},
      {"ascii_proxy", {{"HTTPS_PROXY", "http://proxy.test:3128"}}, false},
      {"unusable_values",
       {{"HTTPS_PROXY", "socks5://proxy.test:1080"}, {"ALL_PROXY", "::"}},
       false},
      {"non_ascii_proxy",
       {{"HTTPS_PROXY",
         "http://b\xc3\xbc"
         "cher.test:3128"}},
       true},
  };
  bool needs_icu_loaded = false;
  for (const Case& c : cases) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)EnvProxyTable::from_environment(env_of(c.vars));
      ::_exit(icu_is_loaded() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    const bool loaded = WEXITSTATUS(status) == 1;
    if (!c.needs_icu) {
      EXPECT_FALSE(loaded) << c.name;
    } else {
      // Loaded exactly when the library can be opened at all (asked last, in
      // this process, after every child has run).
      needs_icu_loaded = loaded;
    }
  }
  EXPECT_EQ(needs_icu_loaded, load_icu(kIcuLibrary).has_value());
}

}  // namespace
}  // namespace sq::client
