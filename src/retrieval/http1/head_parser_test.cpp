/*
 * Table-driven tests turn each parser result into one line of text and compare it with the
 * expected line. rows() supplies the inputs; feed_pieces() plays the caller, holding back
 * unconsumed bytes between feeds and adding up the consumed counts. The table is run whole, cut in
 * two at many places and, for the smaller rows, one byte at a time, so a result must not depend on
 * how the bytes arrive. The last test calls the parser directly to check that one object can be
 * used again after a head and after a failure.
 */
#include "retrieval/http1/head_parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sq::http1 {
namespace {

// One line per outcome, so a table row states all of it:
//   "head 200 1.1 consumed=38 [content-length=5][x=y]", "fail Parse(Version)", "more consumed=0"
std::string describe(const std::variant<NeedMore, ResponseHead, ParseFailure>& outcome,
                     std::size_t consumed) {
  if (std::holds_alternative<NeedMore>(outcome)) {
    return "more consumed=" + std::to_string(consumed);
  }
  if (auto* f = std::get_if<ParseFailure>(&outcome)) {
    // Carries no consumed count, so failure rows do not pin down what feed() reports there.
    return "fail " + kind_text(ExchangeErrorKind::parse_failure(*f));
  }
  const auto& h = std::get<ResponseHead>(outcome);
  // The blank after the count is written even without fields, which is why expected texts such as
  // "consumed=16 " end in one.
  std::string s = "head " + std::to_string(h.status) +
                  (h.version == Version::Http10 ? " 1.0" : " 1.1") +
                  " consumed=" + std::to_string(consumed) + " ";
  for (const FieldView f : h.headers) {
    s.append("[").append(f.name).append("=").append(f.value).append("]");
  }
  return s;
}

// Feeds the pieces as a driver would: unconsumed bytes stay and the next piece
// is appended. Every feed gets a heap buffer of exactly its size so that an
// over-read is caught by the address sanitizer.
std::string feed_pieces(const std::vector<std::string_view>& pieces) {
  ResponseHeadParser parser;
  std::string pending;
  std::size_t total = 0;
  HeadFeed last;
  for (auto piece : pieces) {
    pending.append(piece);
    // This buffer is freed before describe() reads the result, so the tests also rely on a head
    // that no longer needs the input.
    auto exact = std::make_unique<std::byte[]>(pending.size());
    std::memcpy(exact.get(), pending.data(), pending.size());
    last = parser.feed(std::span<const std::byte>(exact.get(), pending.size()));
    // Checked before the erase, which would quietly clamp a count that is too large.
    if (last.consumed > pending.size()) return "consumed past the input";
    // Summed because an informational head may be consumed by an earlier feed: 25 for "100
    // Continue" and 25 for the final head give 50 wherever the split falls.
    total += last.consumed;
    pending.erase(0, last.consumed);
    // Pieces after a final head or a failure are not fed; the parser would take them as the start
    // of another head.
    if (!std::holds_alternative<NeedMore>(last.outcome)) break;
  }
  return describe(last.outcome, total);
}

std::string feed_whole(std::string_view raw) { return feed_pieces({raw}); }

struct Row {
  std::string name;
  std::string raw;
  std::string expected;
  bool every_split = true;  // false for the huge rows: a sample of splits only
};

// Distinct names x0, x1 and so on. A hundred of them take 10 * 7 + 90 * 8 = 790 bytes.
std::string fields(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "x" + std::to_string(i) + ": v\r\n";
  return s;
}

// A head of exactly `total` bytes: status line, one big field, empty line.
std::string head_of_size(std::size_t total, bool complete) {
  std::string start = "HTTP/1.1 200 OK\r\nbig: ";
  std::string end = complete ? "\r\n\r\n" : "";
  // The fill is `total` less 22 bytes of start and, when complete, 4 of end. A smaller `total`
  // would wrap the unsigned subtraction.
  std::string s = start + std::string(total - start.size() - end.size(), 'a') + end;
  return s;
}

std::vector<Row> rows() {
  // These 17 bytes are the base of many consumed figures: "simple" is 17 + 19 for its field line +
  // 2 for the empty line = 38, with the body left over.
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Grouped as accepted heads, bad status lines, bad fields, unfinished input, informational heads
  // and the field limit. The expected failure depends on where the bad byte is met: a CR without
  // LF is a Token failure before the status line or among the fields, but a Status failure after
  // the code or the reason. "value_nul" passes an explicit length because the literal would
  // otherwise end at its NUL.
  std::vector<Row> r = {
      {"simple", ok + "content-length: 5\r\n\r\nhello",
       "head 200 1.1 consumed=38 [content-length=5]"},
      {"no_reason", "HTTP/1.1 200\r\n\r\n", "head 200 1.1 consumed=16 "},
      {"empty_reason", "HTTP/1.1 200 \r\n\r\n", "head 200 1.1 consumed=17 "},
      {"http10", "HTTP/1.0 404 Not Found\r\n\r\n", "head 404 1.0 consumed=26 "},
      {"bare_lf", "HTTP/1.1 200 OK\na: 1\nb: 2\n\n", "head 200 1.1 consumed=27 [a=1][b=2]"},
      {"mixed_line_ends", "HTTP/1.1 200 OK\r\na: 1\nb: 2\r\n\n",
       "head 200 1.1 consumed=29 [a=1][b=2]"},
      {"two_empty_lines_first", "\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", "head 200 1.1 consumed=23 "},
      {"bare_lf_empty_lines_first", "\n\nHTTP/1.1 204 No Content\r\n\r\n",
       "head 204 1.1 consumed=29 "},
      {"lead_cr_without_lf", "\rHTTP/1.1 200 OK\r\n\r\n", "fail Parse(Header(Token))"},
      {"status_999", "HTTP/1.1 999 Odd\r\n\r\n", "head 999 1.1 consumed=20 "},
      {"reason_high_bytes", "HTTP/1.1 200 \xC3\xA9t\xE9\t ok\r\n\r\n", "head 200 1.1 consumed=25 "},
      {"names_lowered_values_kept", ok + "Content-TYPE: Text/HTML\r\n\r\n",
       "head 200 1.1 consumed=44 [content-type=Text/HTML]"},
      {"duplicates_kept_in_order", ok + "set-cookie: a\r\nX: 1\r\nset-cookie: b\r\n\r\n",
       "head 200 1.1 consumed=55 [set-cookie=a][x=1][set-cookie=b]"},
      {"value_blanks_trimmed", ok + "a: \t v w \t\r\nb:x\r\nc:\r\nd:   \r\n\r\n",
       "head 200 1.1 consumed=47 [a=v w][b=x][c=][d=]"},
      {"value_high_bytes", ok + "a: caf\xC3\xA9\xFF\r\n\r\n",
       "head 200 1.1 consumed=30 [a=caf\xC3\xA9\xFF]"},
      {"tchar_names", ok + "!#$%&'*+-.^_`|~09az: v\r\n\r\n",
       "head 200 1.1 consumed=43 [!#$%&'*+-.^_`|~09az=v]"},
      {"body_bytes_not_consumed", ok + "\r\nHTTP/1.1 200 OK\r\n\r\n", "head 200 1.1 consumed=19 "},
      // Names and values longer than a block, with the odd byte past the first one.
      {"long_names_lowered",
       ok + "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"
            "X-Content-Type-Options: nosniff\r\nABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789: Z\r\n\r\n",
       "head 200 1.1 consumed=167 [strict-transport-security=max-age=31536000; "
       "includeSubDomains; preload][x-content-type-options=nosniff]"
       "[abcdefghijklmnopqrstuvwxyz-0123456789=Z]"},
      {"long_name_rare_tchars", ok + "abcdefghijklmnopq_r.s~t: v\r\n\r\n",
       "head 200 1.1 consumed=47 [abcdefghijklmnopq_r.s~t=v]"},
      {"long_value_tab_and_high_bytes", ok + "a: 0123456789abcdefg\th\ti\xFFj~ \r\n\r\n",
       "head 200 1.1 consumed=49 [a=0123456789abcdefg\th\ti\xFFj~]"},

      {"http2", "HTTP/2 200\r\n\r\n", "fail Parse(Version)"},
      {"http12", "HTTP/1.2 200 OK\r\n\r\n", "fail Parse(Version)"},
      {"lower_case_http", "http/1.1 200 OK\r\n\r\n", "fail Parse(Version)"},
      {"version_then_crlf", "HTTP/1.1\r\n\r\n", "fail Parse(Version)"},
      {"version_then_tab", "HTTP/1.1\t200 OK\r\n\r\n", "fail Parse(Version)"},
      {"garbage_first_byte", "XTTP/1.1 200 OK\r\n\r\n", "fail Parse(Version)"},
      {"early_version_failure", "HTTP/3", "fail Parse(Version)"},
      {"status_letters", "HTTP/1.1 20x OK\r\n\r\n", "fail Parse(Status)"},
      {"status_below_100", "HTTP/1.1 099 X\r\n\r\n", "fail Parse(Status)"},
      {"status_000", "HTTP/1.1 000\r\n\r\n", "fail Parse(Status)"},
      {"status_four_digits", "HTTP/1.1 2000 OK\r\n\r\n", "fail Parse(Status)"},
      {"status_two_digits", "HTTP/1.1 20 OK\r\n\r\n", "fail Parse(Status)"},
      {"two_blanks_before_code", "HTTP/1.1  200 OK\r\n\r\n", "fail Parse(Status)"},
      {"tab_after_code", "HTTP/1.1 200\tOK\r\n\r\n", "fail Parse(Status)"},
      {"reason_control_byte", "HTTP/1.1 200 O\x01K\r\n\r\n", "fail Parse(Status)"},
      {"reason_del", "HTTP/1.1 200 O\x7FK\r\n\r\n", "fail Parse(Status)"},
      {"status_cr_without_lf", "HTTP/1.1 200 OK\rX\r\n\r\n", "fail Parse(Status)"},
      {"code_cr_without_lf", "HTTP/1.1 200\rX\r\n\r\n", "fail Parse(Status)"},

      {"blank_before_colon", ok + "a : b\r\n\r\n", "fail Parse(Header(Token))"},
      {"obs_fold_space", ok + "a: b\r\n c\r\n\r\n", "fail Parse(Header(Token))"},
      {"obs_fold_tab", ok + "a: b\r\n\tc\r\n\r\n", "fail Parse(Header(Token))"},
      {"empty_name", ok + ": b\r\n\r\n", "fail Parse(Header(Token))"},
      {"name_separator", ok + "a(b): c\r\n\r\n", "fail Parse(Header(Token))"},
      {"no_colon", ok + "abc\r\n\r\n", "fail Parse(Header(Token))"},
      {"name_high_byte", ok + "caf\xC3\xA9: b\r\n\r\n", "fail Parse(Header(Token))"},
      {"value_nul", ok + std::string("a: b\0c\r\n\r\n", 10), "fail Parse(Header(Token))"},
      {"value_control", ok + "a: b\x1F\r\n\r\n", "fail Parse(Header(Token))"},
      {"value_del", ok + "a: b\x7F\r\n\r\n", "fail Parse(Header(Token))"},
      {"value_cr_without_lf", ok + "a: b\rc\r\n\r\n", "fail Parse(Header(Token))"},
      {"empty_value_cr_without_lf", ok + "a:\rc\r\n\r\n", "fail Parse(Header(Token))"},
      {"final_cr_without_lf", ok + "a: b\r\n\rX", "fail Parse(Header(Token))"},
      {"long_name_blank", ok + "abcdefghijklmnopqrs t: v\r\n\r\n", "fail Parse(Header(Token))"},
      {"long_name_high_byte", ok + "abcdefghijklmnopqr\xC3\xA9: v\r\n\r\n",
       "fail Parse(Header(Token))"},
      {"long_value_control", ok + "a: 0123456789abcdefgh\x01\r\n\r\n", "fail Parse(Header(Token))"},
      {"long_value_del", ok + "a: 0123456789abcdefghijklmn\x7F\r\n\r\n",
       "fail Parse(Header(Token))"},
      {"long_value_cr_without_lf", ok + "a: 0123456789abcdefghij\rk\r\n\r\n",
       "fail Parse(Header(Token))"},

      {"need_status_line", "HTTP/1.1 200 O", "more consumed=0"},
      {"need_fields", ok + "content-length: 5\r\n", "more consumed=0"},
      {"need_final_lf", ok + "\r", "more consumed=0"},
      {"nothing", "", "more consumed=0"},
      {"only_empty_lines", "\r\n\n\r\n", "more consumed=0"},

      {"continue_skipped", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "a: 1\r\n\r\n",
       "head 200 1.1 consumed=50 [a=1]"},
      {"informational_with_fields", "HTTP/1.1 103 Early Hints\r\nlink: </s>\r\n\r\n" + ok + "\r\n",
       "head 200 1.1 consumed=59 "},
      {"several_informational",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.0 199 X\r\n\r\n" + ok +
           "\r\n",
       "head 200 1.1 consumed=89 "},
      {"continue_then_partial", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2", "more consumed=25"},
      {"continue_then_bad", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2x", "fail Parse(Status)"},
      {"switching_protocols_final", "HTTP/1.1 101 Switching Protocols\r\nupgrade: x\r\n\r\nrest",
       "head 101 1.1 consumed=48 [upgrade=x]"},

      {"hundred_fields", ok + fields(100) + "\r\n", ""},
      {"hundred_and_one_fields", ok + fields(101) + "\r\n", "fail Parse(TooLarge)"},
      {"hundred_and_one_fields_unfinished", ok + fields(100) + "y", "fail Parse(TooLarge)"},
  };
  // The expected text of the 100-field head is long: build it.
  std::string hundred =
      "head 200 1.1 consumed=" + std::to_string(ok.size() + fields(100).size() + 2) + " ";
  for (int i = 0; i < 100; ++i) hundred += "[x" + std::to_string(i) + "=v]";
  // At this point hundred_fields is third from the end. The assignment must stay ahead of the
  // push_backs below, and a row added at the end of the table shifts the index.
  r[r.size() - 3].expected = hundred;

  // The longest name allowed. The 7 bytes added to the count are ": v" and two CR LF pairs.
  std::string long_name(65535, 'n');
  r.push_back(
      {"name_65535", ok + long_name + ": v\r\n\r\n",
       "head 200 1.1 consumed=" + std::to_string(ok.size() + 65535 + 7) + " [" + long_name + "=v]",
       false});
  r.push_back(
      {"name_65536", ok + std::string(65536, 'n') + ": v\r\n\r\n", "fail Parse(TooLarge)", false});
  // No colon arrives here, so the length alone has to cause the failure.
  r.push_back(
      {"name_65536_unfinished", ok + std::string(65536, 'n'), "fail Parse(TooLarge)", false});

  // The rows from here on surround the 417792-byte bound. The 26 taken off are the 22 bytes before
  // the value and the 4 after it.
  std::string h417791 = head_of_size(417791, true);
  r.push_back({"complete_head_417791", h417791,
               "head 200 1.1 consumed=417791 [big=" + std::string(417791 - 26, 'a') + "]", false});
  // Exactly at the bound with more input behind it: the bound limits the head, not the size of the
  // input.
  std::string h417792 = head_of_size(417792, true);
  r.push_back({"complete_head_417792", h417792 + "body",
               "head 200 1.1 consumed=417792 [big=" + std::string(417792 - 26, 'a') + "]", false});
  r.push_back(
      {"unfinished_head_417792", head_of_size(417792, false), "fail Parse(TooLarge)", false});
  // The last LF falls one byte past the bound, so it is not looked at and the head counts as
  // unfinished.
  r.push_back({"complete_head_417793", head_of_size(417793, true), "fail Parse(TooLarge)", false});
  r.push_back({"unfinished_head_417791", head_of_size(417791, false), "more consumed=0", false});
  return r;
}

TEST(Http1HeadParserTest, WholeInput) {
  for (const auto& row : rows()) {
    EXPECT_EQ(feed_whole(row.raw), row.expected) << row.name;
  }
}

TEST(Http1HeadParserTest, EverySplitGivesTheSameOutcome) {
  for (const auto& row : rows()) {
    std::string_view raw = row.raw;
    // A step of 4093 gives about a hundred splits for the largest rows; one per byte would mean
    // several hundred thousand parses of over 400 KB.
    std::size_t step = row.every_split ? 1 : 4093;
    // Both ends are included, so an empty first piece is fed and, for unfinished input, an empty
    // second one. A call without new bytes must not change the outcome.
    for (std::size_t at = 0; at <= raw.size(); at += step) {
      // Stops at the first mismatch, since one faulty row could otherwise report a failure for
      // split after split.
      ASSERT_EQ(feed_pieces({raw.substr(0, at), raw.substr(at)}), row.expected)
          << row.name << " split at " << at;
    }
    if (!row.every_split) {
      // The coarse step can miss the end, so these cuts fall among the closing CR LF CR LF of a
      // complete head with nothing after it. The huge rows are far longer than 4 bytes, so the
      // subtraction cannot wrap.
      for (std::size_t at : {raw.size() - 1, raw.size() - 2, raw.size() - 3, raw.size() - 4}) {
        ASSERT_EQ(feed_pieces({raw.substr(0, at), raw.substr(at)}), row.expected)
            << row.name << " split at " << at;
      }
    }
  }
}

TEST(Http1HeadParserTest, ByteByByte) {
  for (const auto& row : rows()) {
    // feed_pieces() copies all pending bytes at each step, so the cost grows with the square of
    // the length.
    if (!row.every_split) continue;
    std::vector<std::string_view> pieces;
    // The substring is taken from a view so that it points into row.raw; std::string::substr would
    // return a temporary and leave the piece dangling.
    for (std::size_t i = 0; i < row.raw.size(); ++i)
      pieces.push_back(std::string_view(row.raw).substr(i, 1));
    // With no piece at all feed() would not be called, and the default outcome would match "more
    // consumed=0" by itself.
    if (pieces.empty()) pieces.push_back("");
    EXPECT_EQ(feed_pieces(pieces), row.expected) << row.name;
  }
}

TEST(Http1HeadParserTest, StartsOverAfterAHead) {
  ResponseHeadParser p;
  // The heads take 17 + 6 + 2 = 25 and 16 + 6 + 2 = 24 bytes. They differ in version, status and
  // field, so anything left over from the first would show in the second.
  std::string two = "HTTP/1.1 200 OK\r\na: 1\r\n\r\nHTTP/1.0 404 X\r\nb: 2\r\n\r\n";
  HeadFeed first = p.feed(two);
  EXPECT_EQ(describe(first.outcome, first.consumed), "head 200 1.1 consumed=25 [a=1]");
  HeadFeed second = p.feed(std::string_view(two).substr(first.consumed));
  EXPECT_EQ(describe(second.outcome, second.consumed), "head 404 1.0 consumed=24 [b=2]");

  ResponseHeadParser q;
  // Fails on the 9, where the prefix has a 1, after five matched bytes. The next feed must match
  // from the first byte again.
  HeadFeed bad = q.feed("HTTP/9");
  EXPECT_EQ(describe(bad.outcome, bad.consumed), "fail Parse(Version)");
  HeadFeed good = q.feed("HTTP/1.1 204 \r\n\r\n");
  EXPECT_EQ(describe(good.outcome, good.consumed), "head 204 1.1 consumed=17 ");
}

}  // namespace
}  // namespace sq::http1
