#include "retrieval/http1/response_fields.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "retrieval/http1/message.h"

namespace sq::http1 {
namespace {

static_assert(std::forward_iterator<ResponseFields::const_iterator>);

std::string render(const ResponseFields& list) {
  std::string s;
  for (const FieldView f : list)
    s.append("[").append(f.name).append("=").append(f.value).append("]");
  return s;
}

TEST(Http1ResponseFieldsTest, AddKeepsOrderAndDuplicatesAndLowersNames) {
  ResponseFields list;
  EXPECT_TRUE(list.empty());
  list.add("Content-Length", "5");
  list.add("X-A", "Mixed Case");
  list.add("x-a", "second");
  list.add("@[`{\xC1\xDA", "");  // just outside A-Z, and bytes above 0x7F, stay
  EXPECT_EQ(list.size(), 4u);
  EXPECT_EQ(render(list), "[content-length=5][x-a=Mixed Case][x-a=second][@[`{\xC1\xDA=]");
  EXPECT_EQ(list[1], (FieldView{"x-a", "Mixed Case"}));
  EXPECT_EQ(std::distance(list.begin(), list.end()), 4);
}

TEST(Http1ResponseFieldsTest, FindGivesTheFirstExactMatch) {
  const ResponseFields list = {{"set-cookie", "a"}, {"Location", "/x"}, {"set-cookie", "b"}};
  struct Row {
    const char* name;
    const char* field;
    std::optional<std::string_view> value;
  };
  const Row rows[] = {
      {"first_of_duplicates", "set-cookie", "a"},
      {"lowered_on_the_way_in", "location", "/x"},
      {"upper_case_query_is_not_lowered", "Location", std::nullopt},
      {"prefix_is_no_match", "set", std::nullopt},
      {"longer_is_no_match", "locations", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    auto found = list.find(row.field);
    EXPECT_EQ(found ? std::optional(found->value) : std::nullopt, row.value) << row.name;
    auto via_overload = find_field(list, row.field);
    EXPECT_EQ(via_overload.has_value(), row.value.has_value()) << row.name;
  }
  EXPECT_FALSE(ResponseFields().find("a"));
}

TEST(Http1ResponseFieldsTest, EqualityAndCopies) {
  ResponseFields a = {{"a", "1"}, {"b", "2"}};
  ResponseFields b;
  b.add("A", "1");
  b.add("b", "2");
  EXPECT_EQ(a, b);
  ResponseFields copy = a;
  copy.add("c", "3");
  EXPECT_NE(copy, a);
  EXPECT_EQ(render(a), "[a=1][b=2]");  // the copy shares nothing
  // Same text, cut differently.
  EXPECT_NE((ResponseFields{{"ab", "c"}}), (ResponseFields{{"a", "bc"}}));
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(render(a), "");
}

// assign() copies in blocks wherever the source and the text leave room for
// them, byte-exact near the ends. Each case builds a source in a heap buffer of
// exactly its size (an over-read shows under the address sanitizer) and
// compares with the same fields added one by one.
struct Layout {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::size_t lead = 0;   // source bytes before the first field
  std::size_t trail = 0;  // after the last
};

std::vector<Layout> layouts() {
  auto run = [](std::size_t n, char first) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
    return s;
  };
  std::vector<Layout> out = {
      {"none", {}},
      {"one_short_at_the_very_end", {{"Ab", "c"}}},
      {"empty_values", {{"A", ""}, {"B", ""}, {"C", ""}}, 0, 40},
      {"typical_head",
       {{"Date", "Tue, 04 Jun 2024 10:21:17 GMT"},
        {"Content-Type", "application/json; charset=utf-8"},
        {"Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload"},
        {"Server", "edge"},
        {"ETag", "W/\"54-8f1a2c3d4e5f\""}},
       17,
       2},
      {"upper_case_and_high_bytes",
       {{"ZZ\xC1\xDA" + run(30, 'A'), "V\xFF" + run(33, 'A')}, {run(40, 'A'), "x"}},
       0,
       100},
  };
  // Every name and value size around the block sizes, with and without room.
  for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100}) {
    for (std::size_t trail : {0, 1, 31, 32, 64}) {
      Layout l{"sizes", {{run(n, 'A'), run(n, 'a')}, {run(n + 1, 'N'), run(n / 2, '0')}}, 0, trail};
      out.push_back(l);
    }
  }
  return out;
}

TEST(Http1ResponseFieldsTest, AssignMatchesAddingOneByOne) {
  for (const Layout& l : layouts()) {
    // "Name: value\r\n" lines, as on the wire.
    std::string wire(l.lead, '#');
    struct At {
      std::size_t name, value;
    };
    std::vector<At> at;
    for (const auto& [n, v] : l.fields) {
      at.push_back({wire.size(), wire.size() + n.size() + 2});
      wire += n + ": " + v + "\r\n";
    }
    if (!l.fields.empty()) wire.resize(wire.size() - 2);  // the last value ends the source...
    wire.append(l.trail, '\n');                           // ...or what follows it
    auto exact = std::make_unique<char[]>(wire.size() + 1);
    std::memcpy(exact.get(), wire.data(), wire.size());
    const std::string_view source(exact.get(), wire.size());

    ResponseFields expected;
    for (const auto& [n, v] : l.fields) expected.add(n, v);

    ResponseFields got = {{"left", "over"}};  // replaced, not appended to
    got.assign(l.fields.size(), [&](std::size_t i) {
      return FieldView{source.substr(at[i].name, l.fields[i].first.size()),
                       source.substr(at[i].value, l.fields[i].second.size())};
    });
    const std::string label = std::string(l.name) + " first name size " +
                              std::to_string(l.fields.empty() ? 0 : l.fields[0].first.size()) +
                              " trail " + std::to_string(l.trail);
    EXPECT_EQ(render(got), render(expected)) << label;
    EXPECT_EQ(got, expected) << label;
  }
}

}  // namespace
}  // namespace sq::http1
