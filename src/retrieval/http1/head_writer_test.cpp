/*
 * Checks the exact bytes of HTTP/1 request heads. The table test sends each list of fields through
 * prepare_request_head and then write_request_head for one peer version, and compares the whole
 * output, so field order, spacing and the closing blank line all count. The second test calls the
 * writer alone, on a string that already holds text.
 */
#include "retrieval/http1/head_writer.h"

#include <gtest/gtest.h>

namespace sq::http1 {
namespace {

RequestHead request(std::vector<std::pair<std::string, std::string>> fields) {
  RequestHead h;
  h.method = "GET";
  h.target = "/v2/prices/spot?currency=USD";
  for (auto& [n, v] : fields) h.headers.push_back(HeaderField{n, v});
  return h;
}

// Works on its own copy of the head, since preparing may change it and the table's rows are const.
// Both steps must get the same version.
std::string wire(RequestHead h, Version peer) {
  prepare_request_head(h, peer);
  std::string out;
  write_request_head(h, peer, out);
  return out;
}

TEST(Http1HeadWriterTest, Table) {
  constexpr auto V11 = Version::Http11;
  constexpr auto V10 = Version::Http10;
  struct Row {
    const char* name;
    RequestHead head;
    Version peer;
    const char* expected;
  };
  // The rows for an Http10 peer fix where keep-alive lands: at the end if there was no connection
  // field, else in place of the first one. With a, connection: close, b, connection: upgrade the
  // result is a, connection: keep-alive, b.
  const Row rows[] = {
      {"spot_request", request({{"accept", "*/*"}, {"host", "api.example"}}), V11,
       "GET /v2/prices/spot?currency=USD HTTP/1.1\r\naccept: */*\r\nhost: api.example\r\n\r\n"},
      {"no_fields", request({}), V11, "GET /v2/prices/spot?currency=USD HTTP/1.1\r\n\r\n"},
      {"names_as_stored", request({{"X-Mixed", "A b"}}), V11,
       "GET /v2/prices/spot?currency=USD HTTP/1.1\r\nX-Mixed: A b\r\n\r\n"},
      {"transfer_encoding_removed",
       request({{"transfer-encoding", "chunked"}, {"a", "1"}, {"transfer-encoding", "gzip"}}), V11,
       "GET /v2/prices/spot?currency=USD HTTP/1.1\r\na: 1\r\n\r\n"},
      {"content_length_not_added", request({{"a", "1"}}), V11,
       "GET /v2/prices/spot?currency=USD HTTP/1.1\r\na: 1\r\n\r\n"},
      {"http10_adds_keep_alive", request({{"host", "h"}}), V10,
       "GET /v2/prices/spot?currency=USD HTTP/1.0\r\nhost: h\r\nconnection: keep-alive\r\n\r\n"},
      {"http10_replaces_connection",
       request({{"a", "1"}, {"connection", "close"}, {"b", "2"}, {"connection", "upgrade"}}), V10,
       "GET /v2/prices/spot?currency=USD HTTP/1.0\r\na: 1\r\nconnection: keep-alive\r\nb: "
       "2\r\n\r\n"},
      {"http10_keeps_keep_alive_listed", request({{"connection", "foo, Keep-Alive"}}), V10,
       "GET /v2/prices/spot?currency=USD HTTP/1.0\r\nconnection: foo, Keep-Alive\r\n\r\n"},
      {"http11_leaves_connection", request({{"connection", "close"}}), V11,
       "GET /v2/prices/spot?currency=USD HTTP/1.1\r\nconnection: close\r\n\r\n"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(wire(row.head, row.peer), row.expected) << row.name;
  }
}

TEST(Http1HeadWriterTest, AbsoluteTargetAndAppend) {
  RequestHead h;
  h.method = "HEAD";
  h.target = "http://example.test:8080/a?b";
  // The prefix must survive, as the head is appended. With no fields, the request line is followed
  // directly by the blank line.
  std::string out = "prefix";
  write_request_head(h, Version::Http11, out);
  EXPECT_EQ(out, "prefixHEAD http://example.test:8080/a?b HTTP/1.1\r\n\r\n");
}

}  // namespace
}  // namespace sq::http1
