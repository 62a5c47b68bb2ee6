/*
 * Checks the framing choice, the keep-alive answer and the token matching, mostly through tables
 * of response heads. A row's head is built by head(), handed to the function under test, and the
 * result is compared with the text or flag in the row. describe() flattens success and failure
 * into one string, so both outcomes can stand in the same table.
 */
#include "retrieval/http1/body_framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sq::http1 {
namespace {

// Fields are added in the order given, so a row can repeat a name to test which occurrence counts.
// Names are passed on as written; the rows spell them in lowercase, as the code under test
// compares them.
ResponseHead head(std::uint16_t status, Version v,
                  std::vector<std::pair<std::string, std::string>> f) {
  ResponseHead h;
  h.status = status;
  h.version = v;
  for (auto& [n, val] : f) h.headers.add(n, val);
  return h;
}

std::string describe(const std::expected<BodyFraming, ParseFailure>& r) {
  // Must come before the switch, because an expected that holds an error has no framing to read.
  if (!r) return "fail " + kind_text(ExchangeErrorKind::parse_failure(r.error()));
  switch (r->kind) {
    case BodyFramingKind::Empty:
      return "empty";
    case BodyFramingKind::Length:
      // The number is part of the text, so an announced length of zero reads "length 0" and stays
      // distinct from "empty".
      return "length " + std::to_string(r->length);
    case BodyFramingKind::Chunked:
      return "chunked";
    case BodyFramingKind::CloseDelimited:
      return "close-delimited";
  }
  // No row expects this text, so a kind without a case above would show up as a failing row.
  return "?";
}

TEST(Http1BodyFramingTest, Table) {
  constexpr auto V11 = Version::Http11;
  constexpr auto V10 = Version::Http10;
  // The method is spelled out in each row instead of relying on the default argument; the same
  // head gives "length 5" for GET and "empty" for HEAD.
  struct Row {
    const char* name;
    ResponseHead head;
    const char* method;
    const char* expected;
  };
  // The rows around the limit take three paths. 18446744073709551613 equals kMaxContentLength and
  // passes; the next two numbers still parse but exceed it, giving TooLarge; 18446744073709551616
  // no longer fits 64 bits, so parsing itself fails and the result is ContentLengthInvalid. The
  // bodiless statuses carry fields that would otherwise decide or fail, such as the length "x"
  // with 101, so they pass only while the status is tested first.
  const Row rows[] = {
      {"length", head(200, V11, {{"content-length", "5"}}), "GET", "length 5"},
      {"length_zero", head(200, V11, {{"content-length", "0"}}), "GET", "length 0"},
      {"length_list_equal", head(200, V11, {{"content-length", "5, 5"}}), "GET", "length 5"},
      {"length_blanks", head(200, V11, {{"content-length", " \t7\t "}}), "GET", "length 7"},
      {"length_leading_zeros", head(200, V11, {{"content-length", "007"}}), "GET", "length 7"},
      {"length_two_fields_equal",
       head(200, V11, {{"content-length", "5"}, {"content-length", "5,5"}}), "GET", "length 5"},
      {"length_two_fields_differ",
       head(200, V11, {{"content-length", "5"}, {"content-length", "6"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_list_differs", head(200, V11, {{"content-length", "5, 6"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_plus", head(200, V11, {{"content-length", "+5"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_minus", head(200, V11, {{"content-length", "-5"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_empty", head(200, V11, {{"content-length", ""}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_empty_piece", head(200, V11, {{"content-length", "5,"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_hex", head(200, V11, {{"content-length", "0x5"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_inner_blank", head(200, V11, {{"content-length", "1 2"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_max", head(200, V11, {{"content-length", "18446744073709551613"}}), "GET",
       "length 18446744073709551613"},
      {"length_max_plus_one", head(200, V11, {{"content-length", "18446744073709551614"}}), "GET",
       "fail Parse(TooLarge)"},
      {"length_u64_max", head(200, V11, {{"content-length", "18446744073709551615"}}), "GET",
       "fail Parse(TooLarge)"},
      {"length_over_64_bits", head(200, V11, {{"content-length", "18446744073709551616"}}), "GET",
       "fail Parse(Header(ContentLengthInvalid))"},
      {"length_http10", head(200, V10, {{"content-length", "3"}}), "GET", "length 3"},

      {"chunked", head(200, V11, {{"transfer-encoding", "chunked"}}), "GET", "chunked"},
      {"chunked_case", head(200, V11, {{"transfer-encoding", " ChUnKeD "}}), "GET", "chunked"},
      {"gzip_chunked", head(200, V11, {{"transfer-encoding", "gzip, chunked"}}), "GET", "chunked"},
      {"gzip_only", head(200, V11, {{"transfer-encoding", "gzip"}}), "GET", "close-delimited"},
      {"chunked_then_gzip", head(200, V11, {{"transfer-encoding", "chunked, gzip"}}), "GET",
       "close-delimited"},
      {"last_field_decides",
       head(200, V11, {{"transfer-encoding", "chunked"}, {"transfer-encoding", "gzip"}}), "GET",
       "close-delimited"},
      {"last_field_chunked",
       head(200, V11, {{"transfer-encoding", "gzip"}, {"transfer-encoding", "chunked"}}), "GET",
       "chunked"},
      {"te_beats_length",
       head(200, V11, {{"content-length", "5"}, {"transfer-encoding", "chunked"}}), "GET",
       "chunked"},
      {"te_beats_invalid_length",
       head(200, V11, {{"content-length", "x"}, {"transfer-encoding", "chunked"}}), "GET",
       "chunked"},
      {"te_in_http10", head(200, V10, {{"transfer-encoding", "chunked"}}), "GET",
       "fail Parse(Header(TransferEncodingUnexpected))"},

      {"no_fields", head(200, V11, {}), "GET", "close-delimited"},
      {"no_fields_404", head(404, V10, {}), "GET", "close-delimited"},
      {"status_204", head(204, V11, {{"content-length", "5"}}), "GET", "empty"},
      {"status_304", head(304, V11, {{"transfer-encoding", "chunked"}}), "GET", "empty"},
      {"status_101", head(101, V11, {{"content-length", "x"}}), "GET", "empty"},
      {"status_204_http10_te", head(204, V10, {{"transfer-encoding", "chunked"}}), "GET", "empty"},
      {"head_request", head(200, V11, {{"content-length", "5"}}), "HEAD", "empty"},
      {"status_200_post", head(200, V11, {{"content-length", "2"}}), "POST", "length 2"},
  };
  for (const auto& row : rows) {
    // describe() returns a std::string, so the comparison with the expected literal is by content,
    // not by address. EXPECT_EQ lets the loop go on after a mismatch, and the name tells which row
    // it was.
    EXPECT_EQ(describe(choose_body_framing(row.head, row.method)), row.expected) << row.name;
  }
}

TEST(Http1KeepAliveTest, Table) {
  constexpr auto V11 = Version::Http11;
  constexpr auto V10 = Version::Http10;
  struct Row {
    const char* name;
    ResponseHead head;
    bool keep;
  };
  // Two connection fields are applied one after the other: under HTTP/1.1, "close" then
  // "keep-alive" goes yes, no, yes. Within one field the answer can flip only once, which is why
  // "keep-alive, close" ends as no when it starts from yes, and "close, keep-alive" ends as yes
  // when it starts from no.
  const Row rows[] = {
      {"http11_default", head(200, V11, {}), true},
      {"http10_default", head(200, V10, {}), false},
      {"http11_close", head(200, V11, {{"connection", "close"}}), false},
      {"http11_close_in_list", head(200, V11, {{"connection", "upgrade, CLOSE"}}), false},
      {"http11_closer_is_not_close", head(200, V11, {{"connection", "closer"}}), true},
      {"http10_keep_alive", head(200, V10, {{"connection", "Keep-Alive"}}), true},
      {"http10_keep_alive_in_list", head(200, V10, {{"connection", "foo , keep-alive "}}), true},
      {"close_then_keep_alive",
       head(200, V11, {{"connection", "close"}, {"connection", "keep-alive"}}), true},
      {"keep_alive_then_close",
       head(200, V10, {{"connection", "keep-alive"}, {"connection", "close"}}), false},
      {"both_in_one_field_while_yes", head(200, V11, {{"connection", "keep-alive, close"}}), false},
      {"both_in_one_field_while_no", head(200, V10, {{"connection", "close, keep-alive"}}), true},
      {"other_fields_ignored", head(200, V11, {{"proxy-connection", "close"}}), true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(keep_alive_answer(row.head), row.keep) << row.name;
  }
}

TEST(Http1BodyFramingTest, ListsToken) {
  // The wanted piece arrives as " b " and matches only after its blanks are trimmed.
  EXPECT_TRUE(lists_token("a, b ,c", "b"));
  EXPECT_TRUE(lists_token("\tKEEP-alive\t", "keep-alive"));
  // A token must match in full; a longer one that merely starts with it does not count.
  EXPECT_FALSE(lists_token("keep-alive2", "keep-alive"));
  // An empty value still yields one piece, the empty one, and that equals no real token.
  EXPECT_FALSE(lists_token("", "close"));
}

}  // namespace
}  // namespace sq::http1
