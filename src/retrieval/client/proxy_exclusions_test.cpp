/*
 * Checks list parsing, host matching, the choice between the two environment variables and the
 * final choice of a proxy. Most tests walk a table of named cases and attach the name to each
 * assertion, so a failure points at its row. The matching cases go through parse and excludes with
 * bare hosts, while the proxy cases enter through select_proxy and so cover bracket stripping as
 * well. Environments are plain maps handed over as a lookup, which leaves the process environment
 * out of it.
 */
#include "retrieval/client/proxy_exclusions.h"

#include <gtest/gtest.h>

#include <map>

#include "retrieval/client/testing/env_lookup.h"

namespace sq::client {
namespace {

using testing::env_of;

TEST(RoutingExclusionsTest, Matching) {
  struct Case {
    const char* name;
    std::string_view list;
    std::string_view host;  // as select_proxy passes it: brackets stripped
    bool excluded;
  };
  // Several rows hold malformed networks or addresses with a port. These parse as domain entries,
  // and an IP host is never compared with those, so the expected result is false rather than a
  // parse failure.
  const Case cases[] = {
      {"domain_itself", "shop.test", "shop.test", true},
      {"domain_subdomain", "shop.test", "api.shop.test", true},
      {"domain_deep_subdomain", "shop.test", "a.b.shop.test", true},
      {"domain_suffix_without_dot", "shop.test", "myshop.test", false},
      {"domain_parent_not_excluded", "api.shop.test", "shop.test", false},
      {"dotted_domain_itself", ".shop.test", "shop.test", true},
      {"dotted_domain_subdomain", ".shop.test", "api.shop.test", true},
      {"dotted_domain_suffix_without_dot", ".shop.test", "myshop.test", false},
      {"case_matters", "SHOP.TEST", "shop.test", false},
      {"case_matters_in_host", "shop.test", "Shop.test", false},
      {"entry_with_port_never_matches", "shop.test:8080", "shop.test", false},
      {"entry_trailing_dot", "shop.test.", "shop.test", false},
      {"host_trailing_dot", "shop.test", "shop.test.", false},
      {"wildcard_label_is_literal", "*.shop.test", "api.shop.test", false},
      {"star_excludes_names", "*", "api.shop.test", true},
      {"star_among_others", "other.test, *", "localhost", true},
      {"star_never_excludes_ipv4", "*", "10.1.2.3", false},
      {"star_never_excludes_ipv6", "*", "::1", false},
      // An empty part is a domain entry, and "" ends every host; it matches
      // when the byte before that (empty) ending is a dot.
      {"empty_part_and_trailing_dot_host", "a.test,,b.test", "shop.test.", true},
      {"empty_part_and_plain_host", "a.test,,b.test", "shop.test", false},
      {"parts_are_trimmed", "  a.test ,\tshop.test\n", "shop.test", true},
      {"unicode_space_trimmed", "\u00a0shop.test\u3000", "shop.test", true},
      {"ipv4_network", "10.0.0.0/8", "10.1.2.3", true},
      {"ipv4_network_outside", "10.0.0.0/8", "11.1.2.3", false},
      {"ipv4_network_host_bits_set", "10.1.2.3/8", "10.200.0.1", true},
      {"ipv4_network_odd_prefix", "192.168.64.0/18", "192.168.127.255", true},
      {"ipv4_network_odd_prefix_outside", "192.168.64.0/18", "192.168.128.0", false},
      {"ipv4_network_zero_prefix", "0.0.0.0/0", "203.0.113.9", true},
      {"ipv4_zero_prefix_not_ipv6", "0.0.0.0/0", "::1", false},
      {"ipv4_prefix_32", "192.0.2.7/32", "192.0.2.7", true},
      {"ipv4_prefix_32_other", "192.0.2.7/32", "192.0.2.8", false},
      {"ipv4_prefix_too_long_is_domain", "10.0.0.0/33", "10.0.0.1", false},
      {"ipv4_prefix_three_digits_is_domain", "10.0.0.0/008", "10.0.0.1", false},
      {"ipv4_address", "127.0.0.1", "127.0.0.1", true},
      {"ipv4_address_other", "127.0.0.1", "127.0.0.2", false},
      {"ipv4_address_not_a_domain_entry", "127.0.0.1", "a.127.0.0.1", false},
      {"name_entry_never_matches_ip", "localhost", "127.0.0.1", false},
      {"ipv4_with_port_is_domain", "127.0.0.1:8080", "127.0.0.1", false},
      {"ipv6_address", "::1", "::1", true},
      {"ipv6_address_other_spelling", "0:0:0:0:0:0:0:1", "::1", true},
      {"ipv6_network", "2001:db8::/32", "2001:db8:ffff::1", true},
      {"ipv6_network_outside", "2001:db8::/32", "2001:db9::1", false},
      {"ipv6_network_odd_prefix", "fe80::/10", "febf::1", true},
      {"ipv6_network_odd_prefix_outside", "fe80::/10", "fec0::1", false},
      {"ipv6_prefix_128", "::1/128", "::1", true},
      {"ipv6_prefix_129_is_domain", "::1/129", "::1", false},
      {"ipv6_bracketed_entry_is_domain", "[::1]", "::1", false},
      {"ipv4_entry_not_mapped_ipv6", "127.0.0.1", "::ffff:127.0.0.1", false},
      {"ipv6_network_not_ipv4", "::/0", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    auto ex = ProxyExclusions::parse(c.list);
    // Each list in the table is non-empty, because parse returns nothing for an empty text and
    // there would be no object to query.
    ASSERT_TRUE(ex) << c.name;
    EXPECT_EQ(ex->excludes(c.host), c.excluded) << c.name;
  }
}

TEST(RoutingExclusionsTest, EntryKinds) {
  auto ex = ProxyExclusions::parse("10.0.0.0/8, ::1 ,shop.test,,2001:db8::/33,192.0.2.1/040 ");
  ASSERT_TRUE(ex);
  // This must stop the test on a mismatch, since the lines below index up to element 2.
  ASSERT_EQ(ex->ips().size(), 3u);
  EXPECT_TRUE(ex->ips()[0].network);
  EXPECT_FALSE(ex->ips()[0].v6);
  EXPECT_EQ(ex->ips()[0].prefix, 8);
  // A bare address gets the full prefix of its family, 128 here, so only the network flag tells it
  // from "::1/128".
  EXPECT_FALSE(ex->ips()[1].network);
  EXPECT_TRUE(ex->ips()[1].v6);
  EXPECT_EQ(ex->ips()[1].prefix, 128);
  EXPECT_TRUE(ex->ips()[2].network);
  EXPECT_EQ(ex->ips()[2].prefix, 33);
  EXPECT_EQ(ex->domains(), (std::vector<std::string>{"shop.test", "", "192.0.2.1/040"}));
  // An empty text gives no object at all, unlike a blank one, which gives a list with one empty
  // name.
  EXPECT_FALSE(ProxyExclusions::parse(""));
}

TEST(RoutingExclusionsTest, EnvironmentPrecedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::vector<std::string>> domains;  // nothing: no exclusions
  };
  // Presence and validity decide, not content: an empty NO_PROXY still hides no_proxy, but one
  // with bytes that are not UTF-8 is passed over. The byte 0xff never occurs in UTF-8, and 0xc3
  // needs a continuation byte after it.
  const Case cases[] = {
      {"neither", {}, std::nullopt},
      {"upper", {{"NO_PROXY", "a.test"}}, std::vector<std::string>{"a.test"}},
      {"lower", {{"no_proxy", "b.test"}}, std::vector<std::string>{"b.test"}},
      {"upper_wins",
       {{"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}},
       std::vector<std::string>{"a.test"}},
      {"upper_empty_disables", {{"NO_PROXY", ""}, {"no_proxy", "b.test"}}, std::nullopt},
      {"upper_invalid_utf8_falls_back",
       {{"NO_PROXY", "a\xff.test"}, {"no_proxy", "b.test"}},
       std::vector<std::string>{"b.test"}},
      {"both_invalid", {{"NO_PROXY", "\xc3"}, {"no_proxy", "\xff"}}, std::nullopt},
      {"blank_is_one_empty_entry", {{"NO_PROXY", " "}}, std::vector<std::string>{""}},
  };
  for (const auto& c : cases) {
    auto ex = ProxyExclusions::from_environment(env_of(c.env));
    // Comparing presence first makes it valid to dereference c.domains below whenever ex holds a
    // list.
    ASSERT_EQ(ex.has_value(), c.domains.has_value()) << c.name;
    if (ex) {
      EXPECT_EQ(ex->domains(), *c.domains) << c.name;
    }
  }
}

// A null result has two sources here, an excluded host and a table without an entry for the
// scheme, and the cases cover both. The two endpoints differ in host, port and credentials, so a
// mix-up of the schemes shows in the comparison by value.
TEST(RoutingSelectProxyTest, Choice) {
  const ProxyEndpoint http_proxy{
      {net::DomainName{"p1.test"}, 3128, false}, "p1.test:3128", std::nullopt, std::nullopt};
  const ProxyEndpoint https_proxy{
      {net::DomainName{"p2.test"}, 443, true}, "p2.test", "Basic eDp5", std::nullopt};
  const EnvProxyTable both(http_proxy, https_proxy);
  // Without an http entry the https proxy must not stand in for it.
  const EnvProxyTable https_only(std::nullopt, https_proxy);
  const auto exclusions = ProxyExclusions::parse("shop.test,::1,10.0.0.0/8");

  struct Case {
    const char* name;
    const EnvProxyTable* table;
    bool with_exclusions;
    std::string_view scheme;
    std::string_view host;
    const ProxyEndpoint* want;  // compared by value: the table holds copies
  };
  const Case cases[] = {
      {"https_target", &both, true, "https", "api.example.test", &https_proxy},
      {"http_target", &both, true, "http", "api.example.test", &http_proxy},
      {"no_entry_for_scheme", &https_only, true, "http", "api.example.test", nullptr},
      {"other_scheme", &both, true, "ftp", "api.example.test", nullptr},
      {"excluded_name", &both, true, "https", "api.shop.test", nullptr},
      {"excluded_ipv6_in_brackets", &both, true, "https", "[::1]", nullptr},
      {"excluded_ipv4", &both, true, "http", "10.9.8.7", nullptr},
      {"not_excluded_ipv6", &both, true, "https", "[::2]", &https_proxy},
      {"no_exclusions", &both, false, "https", "shop.test", &https_proxy},
  };
  for (const auto& c : cases) {
    // The two branches differ in value category, so the conditional makes a temporary, a copy of
    // the list or an empty optional. Binding it to the reference keeps it alive for the rest of
    // the loop body.
    const auto& ex = c.with_exclusions ? exclusions : std::optional<ProxyExclusions>{};
    const ProxyEndpoint* got = select_proxy(*c.table, ex, c.scheme, c.host);
    // Both pointers are dereferenced below, so null against non-null has to end the test here.
    ASSERT_EQ(got != nullptr, c.want != nullptr) << c.name;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.name;
      // Equal values are not enough: the result must be the very pointer that the table hands out,
      // not one to a copy.
      EXPECT_EQ(got, c.table->find(c.scheme)) << c.name;
    }
  }
}

TEST(RoutingSelectProxyTest, BracketsStrippedBeforeMatching) {
  // Every leading and trailing bracket goes, not just one pair.
  const EnvProxyTable table(
      std::nullopt,
      ProxyEndpoint{{net::DomainName{"p.test"}, 80, false}, "p.test", std::nullopt, std::nullopt});
  // The list has a single IP entry and no names, so a null result below can only come from the
  // host being read as ::1.
  const auto ex = ProxyExclusions::parse("::1");
  EXPECT_EQ(select_proxy(table, ex, "https", "[[::1]]"), nullptr);
  EXPECT_NE(select_proxy(table, ex, "https", "::1]"), nullptr);  // no leading "[": kept as is
  // Nothing is left after stripping, and the empty host matches no entry, so the proxy is still
  // chosen.
  EXPECT_NE(select_proxy(table, ex, "https", "[]"), nullptr);
}

}  // namespace
}  // namespace sq::client
