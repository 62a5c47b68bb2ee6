#include "retrieval/url/url.h"

#include <gtest/gtest.h>

#include "base/debug_writer.h"

namespace sq::url {
namespace {

std::string render(const Url& u) {
  std::string out;
  DebugWriter w(out);
  u.debug(w);
  return out;
}

TEST(UrlRendering, ProgramUrl) {
  auto u = Url::parse("https://api.coinbase.com/v2/prices/spot?currency=USD");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(render(*u),
            "Url { scheme: \"https\", cannot_be_a_base: false, username: \"\", password: None, "
            "host: Some(Domain(\"api.coinbase.com\")), port: None, path: \"/v2/prices/spot\", "
            "query: Some(\"currency=USD\"), fragment: None }");
}

}  // namespace
}  // namespace sq::url
