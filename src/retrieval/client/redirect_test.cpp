/*
 * Checks the redirect step by rendering its outcome, together with the state it leaves behind,
 * into one string and comparing that with the expected text. A followed redirect thus shows its
 * method, URL and header list at once, and an error shows its summary. Small builders make the
 * states and response heads. Single steps are covered by a table, while chains are driven by
 * calling the step repeatedly on the same state, as it carries the visited list from hop to hop.
 */
#include "retrieval/client/redirect.h"

#include <gtest/gtest.h>

#include "base/debug_writer.h"
#include "retrieval/url/testing/parse_url.h"

namespace sq::client {
namespace {

using url::testing::parse_url;

// Fields appear in list order, so an expected string also fixes where a field stands, such as a
// referer replaced in place or appended at the end.
std::string render(const http1::HeaderList& list) {
  std::string out = "[";
  for (const auto& f : list) {
    // The opening bracket is already in the string, so a size above 1 means that a field came
    // before.
    if (out.size() > 1) out += ", ";
    out += f.name + ": " + f.value;
  }
  return out + "]";
}

// The outcome with, for a followed redirect, the next request as `state` now
// holds it.
std::string render(const RedirectOutcome& o, const RedirectState& state) {
  if (std::holds_alternative<RedirectFinal>(o)) return "final";
  if (std::holds_alternative<RedirectNext>(o)) {
    // The state must already be advanced when this runs, because RedirectNext itself carries no
    // data.
    return "next " + state.method + " " + state.url.href() + " " + render(state.headers);
  }
  return "error " + summary_string(std::get<FetchError>(o));
}

http1::ResponseHead head(std::uint16_t status, http1::ResponseFields fields = {}) {
  http1::ResponseHead h;
  h.status = status;
  h.headers = std::move(fields);
  return h;
}

http1::ResponseHead to(std::uint16_t status, std::string location) {
  return head(status, {{"location", location}});
}

// The visited list starts empty, so a single step from here stays far below the chain limit.
RedirectState start(std::string_view url, std::string method = "GET",
                    http1::HeaderList headers = {{"accept", "*/*"}}) {
  return RedirectState{std::move(method), parse_url(url), std::move(headers), {}};
}

TEST(RoutingRedirectTest, OneStep) {
  struct Case {
    const char* name;
    RedirectState state;
    http1::ResponseHead head;
    std::string want;
  };
  // Four of these fields describe a body. They must go for 303 but stay for 307, while accept and
  // x-keep survive both.
  const http1::HeaderList body_fields = {
      {"accept", "*/*"},       {"content-type", "text/plain"}, {"transfer-encoding", "chunked"},
      {"content-length", "3"}, {"content-encoding", "gzip"},   {"x-keep", "1"}};
  // The five fields between accept and x-keep are dropped when host or port changes. The same list
  // is also used with an explicit :443, where all of them must stay.
  const http1::HeaderList secrets = {
      {"accept", "*/*"}, {"authorization", "a"},       {"cookie", "c"},
      {"cookie2", "c2"}, {"proxy-authorization", "p"}, {"www-authenticate", "w"},
      {"x-keep", "1"}};
  // The array is not const, since each step advances the state held in its own case. Cases that
  // expect "final" fall in two groups: a status that is not followed even with a Location, and a
  // followed status whose Location is missing, not UTF-8, unparsable or without a host.
  Case cases[] = {
      {"ok_is_final", start("https://a.test/"), head(200, {{"location", "/x"}}), "final"},
      {"multiple_choices_is_final", start("https://a.test/"), to(300, "/x"), "final"},
      {"not_modified_is_final", start("https://a.test/"), to(304, "/x"), "final"},
      {"use_proxy_is_final", start("https://a.test/"), to(305, "/x"), "final"},
      {"unused_306_is_final", start("https://a.test/"), to(306, "/x"), "final"},
      {"not_found_is_final", start("https://a.test/"), to(404, "/x"), "final"},
      {"missing_location", start("https://a.test/"), head(302), "final"},
      {"location_invalid_utf8", start("https://a.test/"), to(301, "/caf\xe9"), "final"},
      {"location_unparsable", start("https://a.test/"), to(301, "http://[::1"), "final"},
      {"location_without_host", start("https://a.test/"), to(301, "mailto:x@y.test"), "final"},
      {"path_only_keeps_origin", start("https://a.test:8443/dir/start?q=1"), to(301, "next?r=2"),
       "next GET https://a.test:8443/dir/next?r=2 [accept: */*, referer: "
       "https://a.test:8443/dir/start?q=1]"},
      {"first_location_field_counts", start("https://a.test/"),
       head(302, {{"location", "/one"}, {"location", "/two"}}),
       "next GET https://a.test/one [accept: */*, referer: https://a.test/]"},
      {"see_other_post_becomes_get", start("https://a.test/form", "POST", body_fields),
       to(303, "/done"),
       "next GET https://a.test/done [accept: */*, x-keep: 1, referer: https://a.test/form]"},
      {"found_put_becomes_get", start("https://a.test/", "PUT"), to(302, "/x"),
       "next GET https://a.test/x [accept: */*, referer: https://a.test/]"},
      {"moved_head_stays_head", start("https://a.test/", "HEAD"), to(301, "/x"),
       "next HEAD https://a.test/x [accept: */*, referer: https://a.test/]"},
      {"temporary_keeps_method_and_fields", start("https://a.test/form", "POST", body_fields),
       to(307, "/again"),
       "next POST https://a.test/again [accept: */*, content-type: text/plain, "
       "transfer-encoding: chunked, content-length: 3, content-encoding: gzip, x-keep: 1, "
       "referer: https://a.test/form]"},
      {"permanent_keeps_method", start("https://a.test/", "DELETE"), to(308, "/x"),
       "next DELETE https://a.test/x [accept: */*, referer: https://a.test/]"},
      {"https_to_http_no_referer", start("https://a.test/"), to(302, "http://a.test/"),
       "next GET http://a.test/ [accept: */*]"},
      {"https_to_http_drops_earlier_referer",
       start("https://a.test/", "GET", {{"referer", "https://z.test/secret"}, {"accept", "*/*"}}),
       to(302, "http://a.test/"), "next GET http://a.test/ [accept: */*]"},
      {"http_to_https_referer", start("http://a.test/p"), to(301, "https://a.test/p"),
       "next GET https://a.test/p [accept: */*, referer: http://a.test/p]"},
      {"http_to_http_referer", start("http://a.test/p"), to(301, "/q"),
       "next GET http://a.test/q [accept: */*, referer: http://a.test/p]"},
      {"referer_without_credentials_and_fragment", start("https://user:pw@a.test/p?q=1#frag"),
       to(302, "/next"),
       "next GET https://user:pw@a.test/next [accept: */*, referer: https://a.test/p?q=1]"},
      {"referer_replaced_in_place",
       start("https://a.test/2", "GET",
             {{"referer", "https://a.test/1"}, {"accept", "*/*"}, {"referer", "old"}}),
       to(302, "/3"), "next GET https://a.test/3 [referer: https://a.test/2, accept: */*]"},
      {"other_host_drops_secrets", start("https://a.test/", "GET", secrets),
       to(302, "https://b.test/"),
       "next GET https://b.test/ [accept: */*, x-keep: 1, referer: https://a.test/]"},
      {"other_port_drops_secrets", start("https://a.test/", "GET", secrets),
       to(302, "https://a.test:8443/"),
       "next GET https://a.test:8443/ [accept: */*, x-keep: 1, referer: https://a.test/]"},
      {"scheme_change_changes_default_port", start("http://a.test/", "GET", secrets),
       to(302, "https://a.test/"),
       "next GET https://a.test/ [accept: */*, x-keep: 1, referer: http://a.test/]"},
      {"explicit_default_port_is_same_origin", start("https://a.test/", "GET", secrets),
       to(302, "https://a.test:443/x"),
       "next GET https://a.test/x [accept: */*, authorization: a, cookie: c, cookie2: c2, "
       "proxy-authorization: p, www-authenticate: w, x-keep: 1, referer: https://a.test/]"},
      {"ftp_is_bad_scheme", start("https://a.test/"), to(301, "ftp://files.test/x"),
       "error builder error for url (ftp://files.test/x): URL scheme is not allowed"},
      {"file_with_host_is_bad_scheme", start("https://a.test/"), to(301, "file://h.test/x"),
       "error builder error for url (file://h.test/x): URL scheme is not allowed"},
  };
  for (auto& c : cases) {
    // Both arguments are bound by reference and the step has finished before render's body starts,
    // so render sees the advanced state.
    EXPECT_EQ(render(redirect_step(c.state, c.head), c.state), c.want) << c.name;
  }
}

// The first step changes each part of the state at once: POST becomes GET, content-type goes with
// the 302, cookie goes with the change of host, and a referer is appended.
TEST(RoutingRedirectTest, StateAdvancesOnlyWhenFollowed) {
  RedirectState s = start("https://a.test/1", "POST",
                          {{"accept", "*/*"}, {"cookie", "c"}, {"content-type", "x"}});
  ASSERT_TRUE(std::holds_alternative<RedirectNext>(redirect_step(s, to(302, "https://b.test/2"))));
  EXPECT_EQ(s.method, "GET");
  EXPECT_EQ(s.url.href(), "https://b.test/2");
  EXPECT_EQ(render(s.headers), "[accept: */*, referer: https://a.test/1]");
  ASSERT_EQ(s.visited.size(), 1u);
  // The list records the URL that answered with the redirect, not the one it led to.
  EXPECT_EQ(s.visited[0].href(), "https://a.test/1");

  // A final answer leaves everything as it was, even for a 301 that the
  // method and field rules would have touched.
  s.headers.push_back({"content-type", "y"});
  // The field and method are put back so that a 301 would have something to change. The head below
  // has no Location, so the step drops its edited copies and returns.
  s.method = "POST";
  EXPECT_TRUE(std::holds_alternative<RedirectFinal>(redirect_step(s, head(301))));
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(render(s.headers), "[accept: */*, referer: https://a.test/1, content-type: y]");
  EXPECT_EQ(s.visited.size(), 1u);
}

TEST(RoutingRedirectTest, ChainLimit) {
  // kRedirectLimit - 1 redirects are followed; the next URL answering with a
  // redirect ends the chain, with the URL that answered it.
  static_assert(kRedirectLimit == 10, "the chain length is part of the program's behaviour");
  // Nine with the limit of 10, so the URLs run from /0, the start, to /9.
  const std::size_t followed = kRedirectLimit - 1;
  RedirectState s = start("https://a.test/0");
  // After round i the state stands at /i and has i visited URLs.
  for (std::size_t i = 1; i <= followed; ++i) {
    auto o = redirect_step(s, to(302, "/" + std::to_string(i)));
    ASSERT_TRUE(std::holds_alternative<RedirectNext>(o)) << i << ": " << render(o, s);
  }
  const std::string last = "https://a.test/" + std::to_string(followed);
  EXPECT_EQ(s.url.href(), last);
  EXPECT_EQ(s.visited.size(), followed);
  // This copy lets the scheme case below start from nine visited URLs whatever the next call does
  // to s.
  RedirectState before_last = s;
  const std::string too_many =
      "error error following redirect for url (" + last + "): too many redirects";
  // The error names /9, the URL that answered, and not /10, which was never requested.
  EXPECT_EQ(render(redirect_step(s, to(302, "/" + std::to_string(kRedirectLimit))), s), too_many);
  // The limit counts before the scheme check.
  EXPECT_EQ(render(redirect_step(before_last, to(302, "ftp://files.test/")), before_last),
            too_many);
  // After the longest followed chain a final answer still comes through.
  EXPECT_EQ(render(redirect_step(s, head(200)), s), "final");
}

// Visited URLs are counted and not compared, so a page that redirects to itself is followed nine
// times like any other chain.
TEST(RoutingRedirectTest, SelfRedirectCountsToTheLimit) {
  RedirectState s = start("https://a.test/loop");
  std::size_t followed = 0;
  for (;;) {
    auto o = redirect_step(s, to(301, "/loop"));
    if (!std::holds_alternative<RedirectNext>(o)) {
      EXPECT_EQ(render(o, s),
                "error error following redirect for url (https://a.test/loop): too many redirects");
      break;
    }
    // The bound of 20 ends the test if the limit should ever stop working, where the loop would
    // otherwise run forever.
    ASSERT_LT(++followed, 2 * kRedirectLimit);
  }
  EXPECT_EQ(followed, kRedirectLimit - 1);
  // A failure does not advance the state, so the same call must fail again in the same way.
  auto again = redirect_step(s, to(301, "/loop"));
  ASSERT_TRUE(std::holds_alternative<FetchError>(again));
  // The cause is owned by the error inside again, so the pointer is good only while that variable
  // lives.
  const auto* cause = std::get<FetchError>(again).source();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(debug_string(*cause), "TooManyRedirects");
}

TEST(RoutingRedirectTest, FieldValueCheck) {
  // Tab, space and bytes from 0x80 up are allowed. The last two also catch a comparison made on
  // signed char.
  EXPECT_TRUE(is_valid_field_value("https://a.test/p?q=\t1 \x80\xff"));
  // The explicit length keeps the zero byte in the view. Built from the bare literal, it would end
  // after "a" and pass.
  EXPECT_FALSE(is_valid_field_value(std::string_view("a\0b", 3)));
  EXPECT_FALSE(is_valid_field_value("a\nb"));
  // 0x1f is the upper end of the second refused range, and 0x08 below is the upper end of the
  // first, with tab allowed between them.
  EXPECT_FALSE(is_valid_field_value("a\x1f"));
  EXPECT_FALSE(is_valid_field_value("a\x7f"));
  EXPECT_FALSE(is_valid_field_value("\x08"));
}

}  // namespace
}  // namespace sq::client
