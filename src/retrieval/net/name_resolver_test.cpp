#include "retrieval/net/name_resolver.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <asio/io_context.hpp>

#include "base/debug_writer.h"
#include "retrieval/net/testing/net_test_support.h"

namespace sq::net {
namespace {

using testing::as_text;
using testing::run_to_end;

IoResult<AddressList> resolve(const std::string& host) {
  asio::io_context io;
  BlockingPool pool;
  NameResolver resolver(pool);
  auto r = run_to_end(io, resolver.resolve(host));
  pool.shutdown();
  return r;
}

std::string addresses(const AddressList& list) {
  std::string out;
  for (const auto& a : list) {
    if (!out.empty()) out += ' ';
    out.append(a.to_string());
  }
  return out;
}

// Numeric text is answered without any lookup.
TEST(NameResolverTest, Literals) {
  struct Case {
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1:0"},
      {"::1", "[::1]:0"},
      {"192.0.2.7", "192.0.2.7:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = resolve(c.host);
    ASSERT_TRUE(r) << debug_string(r.error());
    EXPECT_EQ(addresses(*r), c.expected);
  }
}

// Names answered by a hosts file of the test's own, whatever the machine's
// file says; nothing is sent anywhere.
TEST(NameResolverTest, LocalNamesFromTheHostsFile) {
  struct Case {
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1:0"},
      {"ip6-localhost", "[::1]:0"},
      {"spotquote-test.example", "192.0.2.7:0"},
  };
  std::string skip;
  auto seen = testing::with_hosts_file(
      "127.0.0.1 localhost\n::1 ip6-localhost\n192.0.2.7 spotquote-test.example\n",
      [&cases] {
        std::string out;
        for (const auto& c : cases) {
          auto r = resolve(c.host);
          out += std::string(c.host) + " " + (r ? addresses(*r) : debug_string(r.error())) + "\n";
        }
        return out;
      },
      skip);
  if (!seen) GTEST_SKIP() << skip;
  std::string want;
  for (const auto& c : cases) want += std::string(c.host) + " " + c.expected + "\n";
  EXPECT_EQ(*seen, want);
}

TEST(NameResolverTest, NulInsideTheNameIsRefused) {
  auto r = NameResolver::resolve_blocking(std::string("localhost\0.evil", 15));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoErrorKind::InvalidInput);
}

// A name under the reserved .invalid domain goes to the DNS; inside a private
// network namespace the query cannot leave the machine and the lookup fails locally.
TEST(NameResolverTest, UnknownNameIsTheCustomForm) {
  std::string skip;
  auto rendering = testing::in_private_netns(
      [] {
        auto r = resolve("spotquote-test.invalid");
        return r ? "resolved: " + addresses(*r) : debug_string(r.error());
      },
      skip);
  if (!rendering) GTEST_SKIP() << skip;
  auto expected = [](int code) {
    return "Custom { kind: Uncategorized, error: " +
           as_text(std::string("failed to lookup address information: ") + ::gai_strerror(code)) +
           " }";
  };
  EXPECT_TRUE(*rendering == expected(EAI_AGAIN) || *rendering == expected(EAI_NONAME))
      << *rendering;
}

}  // namespace
}  // namespace sq::net
