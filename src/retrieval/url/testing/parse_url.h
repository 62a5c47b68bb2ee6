#pragma once
// A URL that a test writes out: parsed, or a test failure naming the text (and
// an empty URL to go on with).

#include <gtest/gtest.h>

#include <string_view>

#include "retrieval/url/url.h"

namespace sq::url::testing {

inline Url parse_url(std::string_view text) {
  auto u = Url::parse(text);
  EXPECT_TRUE(u) << text;
  return u ? std::move(*u) : Url();
}

}  // namespace sq::url::testing
