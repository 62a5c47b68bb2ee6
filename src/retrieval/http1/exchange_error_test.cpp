/*
 * Checks the exact text and the comparison rules of the HTTP failure records. Two tables drive
 * most of it: one builds whole records through the factories and compares their debug rendering,
 * the other goes through the kinds and compares both name and summary. The remaining tests cover
 * the cut-off body payload, equality by sub-kind, and what a record looks like before and after
 * its cause is taken out. Expected strings are written out in full, so a change of wording in the
 * tables has to be repeated here.
 */
#include "retrieval/http1/exchange_error.h"

#include <gtest/gtest.h>

#include "base/debug_writer.h"
#include "base/io_error.h"
#include "retrieval/http1/chunk_decoder.h"

namespace sq::http1 {
namespace {

using K = ExchangeErrorKindTag;

// One case of the rendering table.
struct Row {
  // Printed only when the comparison fails, to tell which row broke.
  const char* name;
  // A function instead of a finished record, because ExchangeError is movable but not copyable;
  // calling it builds a new record for the row.
  std::function<ExchangeError()> make;
  // The complete expected text, including the outer ExchangeError(...) and the rendered cause.
  const char* rendering;
};

// Covers the shapes a rendering can take: a bare kind, one and two levels of sub-kind, and causes
// that are an IoError, a quoted text or another ExchangeError. The escaped_text row checks that a
// quote, a backslash and a newline in a cause come out as escape sequences.
TEST(Http1ExchangeErrorTest, Renderings) {
  const Row rows[] = {
      {"incomplete", [] { return ExchangeError::incomplete_message(); },
       "ExchangeError(IncompleteMessage)"},
      {"unexpected", [] { return ExchangeError::unexpected_message(); },
       "ExchangeError(UnexpectedMessage)"},
      {"content_length",
       [] { return ExchangeError::parse(ParseFailure::content_length_invalid()); },
       "ExchangeError(Parse(Header(ContentLengthInvalid)))"},
      {"token", [] { return ExchangeError::parse(ParseFailure::token()); },
       "ExchangeError(Parse(Header(Token)))"},
      {"transfer_encoding",
       [] { return ExchangeError::parse(ParseFailure::transfer_encoding_unexpected()); },
       "ExchangeError(Parse(Header(TransferEncodingUnexpected)))"},
      {"too_large", [] { return ExchangeError::parse(ParseFailure::too_large()); },
       "ExchangeError(Parse(TooLarge))"},
      {"version", [] { return ExchangeError::parse(ParseFailure::version()); },
       "ExchangeError(Parse(Version))"},
      {"version_h2",
       [] { return ExchangeError::parse(ParseFailure::of(ParseFailureTag::VersionH2)); },
       "ExchangeError(Parse(VersionH2))"},
      {"status", [] { return ExchangeError::parse(ParseFailure::status()); },
       "ExchangeError(Parse(Status))"},
      {"user",
       [] {
         // Goes through the constructor since there is no factory for User records.
         // with_tag(K::User) would not do: it leaves the sub-kind at its zero value, Body, and
         // would render User(Body).
         return ExchangeError(ExchangeErrorKind::user_failure(UserFailure::AbsoluteUriRequired));
       },
       "ExchangeError(User(AbsoluteUriRequired))"},
      {"user_dispatch",
       [] { return ExchangeError(ExchangeErrorKind::user_failure(UserFailure::DispatchGone)); },
       "ExchangeError(User(DispatchGone))"},
      {"incomplete_body", [] { return ExchangeError::body(incomplete_body_error()); },
       "ExchangeError(Body, Custom { kind: UnexpectedEof, error: IncompleteBody })"},
      {"connection_error", [] { return ExchangeError::body_connection_error(); },
       "ExchangeError(Body, \"connection error\")"},
      {"chunk_failure",
       [] { return ExchangeError::body(to_io_error(ChunkFailure::MissingSizeDigit)); },
       "ExchangeError(Body, Custom { kind: InvalidInput, error: \"Invalid chunk size line: "
       "missing size digit\" })"},
      {"io_os", [] { return ExchangeError::io(IoError::os(104)); },
       "ExchangeError(Io, Os { code: 104, kind: ConnectionReset, message: \"Connection reset by "
       "peer\" })"},
      {"body_write", [] { return ExchangeError::body_write(IoError::os(32)); },
       "ExchangeError(BodyWrite, Os { code: 32, kind: BrokenPipe, message: \"Broken pipe\" })"},
      {"canceled_text", [] { return ExchangeError::canceled("connection was not ready"); },
       "ExchangeError(Canceled, \"connection was not ready\")"},
      {"canceled_nested",
       [] { return ExchangeError::canceled(make_failure(ExchangeError::unexpected_message())); },
       "ExchangeError(Canceled, ExchangeError(UnexpectedMessage))"},
      {"connect_text",
       [] { return ExchangeError::connect(message_failure("unsuccessful tunnel")); },
       "ExchangeError(Connect, \"unsuccessful tunnel\")"},
      {"escaped_text", [] { return ExchangeError::canceled("a\"b\\c\n"); },
       "ExchangeError(Canceled, \"a\\\"b\\\\c\\n\")"},
      {"unit_kinds", [] { return ExchangeError::with_tag(K::ChannelClosed); },
       "ExchangeError(ChannelClosed)"},
      {"shutdown", [] { return ExchangeError::with_tag(K::Shutdown); }, "ExchangeError(Shutdown)"},
      {"http2", [] { return ExchangeError::with_tag(K::Http2); }, "ExchangeError(Http2)"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every broken row.
  for (const auto& row : rows) {
    EXPECT_EQ(debug_string(row.make()), row.rendering) << row.name;
  }
}

// Every kind, its name in the rendering and its summary text: one row each, so
// a slip in the tables shows by name.
TEST(Http1ExchangeErrorTest, EveryKindHasItsNameAndSummary) {
  using P = ParseFailureTag;
  using U = UserFailure;
  // Holds the kind by value, unlike Row, since ExchangeErrorKind is a small copyable struct and
  // needs no factory function.
  struct KindRow {
    ExchangeErrorKind kind;
    const char* text;
    const char* summary;
  };
  // These two shorten the rows below and set the tag together with the matching sub-kind, so a row
  // cannot pair a Parse tag with a user failure.
  const auto parse = [](ParseFailure p) { return ExchangeErrorKind::parse_failure(p); };
  const auto user = [](U u) { return ExchangeErrorKind::user_failure(u); };
  // Thirty rows: eleven for Parse, where Header counts once per HeaderFailure, nine for User and
  // ten for kinds without a sub-kind. Nothing compares this number with the enums, so a new
  // enumerator needs its row added by hand.
  const KindRow rows[] = {
      {parse(ParseFailure::of(P::Method)), "Parse(Method)", "invalid HTTP method parsed"},
      {parse(ParseFailure::of(P::Version)), "Parse(Version)", "invalid HTTP version parsed"},
      {parse(ParseFailure::of(P::VersionH2)), "Parse(VersionH2)",
       "invalid HTTP version parsed (found HTTP2 preface)"},
      {parse(ParseFailure::of(P::Uri)), "Parse(Uri)", "invalid URI"},
      {parse(ParseFailure::of(P::UriTooLong)), "Parse(UriTooLong)", "URI too long"},
      {parse(ParseFailure::token()), "Parse(Header(Token))", "invalid HTTP header parsed"},
      {parse(ParseFailure::content_length_invalid()), "Parse(Header(ContentLengthInvalid))",
       "invalid content-length parsed"},
      {parse(ParseFailure::transfer_encoding_unexpected()),
       "Parse(Header(TransferEncodingUnexpected))", "unexpected transfer-encoding parsed"},
      {parse(ParseFailure::of(P::TooLarge)), "Parse(TooLarge)", "message head is too large"},
      {parse(ParseFailure::of(P::Status)), "Parse(Status)", "invalid HTTP status-code parsed"},
      {parse(ParseFailure::of(P::Internal)), "Parse(Internal)",
       "internal error inside the HTTP layer"},
      {user(U::Body), "User(Body)", "error from user's body stream"},
      {user(U::BodyWriteAborted), "User(BodyWriteAborted)", "user body write aborted"},
      {user(U::Service), "User(Service)", "error from user's service"},
      {user(U::UnsupportedVersion), "User(UnsupportedVersion)",
       "request has unsupported HTTP version"},
      {user(U::UnsupportedRequestMethod), "User(UnsupportedRequestMethod)",
       "request has unsupported HTTP method"},
      {user(U::AbsoluteUriRequired), "User(AbsoluteUriRequired)",
       "client requires absolute-form URIs"},
      {user(U::NoUpgrade), "User(NoUpgrade)", "no upgrade available"},
      {user(U::ManualUpgrade), "User(ManualUpgrade)", "upgrade expected but low level API in use"},
      {user(U::DispatchGone), "User(DispatchGone)", "dispatch task is gone"},
      {ExchangeErrorKind::of(K::IncompleteMessage), "IncompleteMessage",
       "connection closed before message completed"},
      {ExchangeErrorKind::of(K::UnexpectedMessage), "UnexpectedMessage",
       "received unexpected message from connection"},
      {ExchangeErrorKind::of(K::Canceled), "Canceled", "operation was canceled"},
      {ExchangeErrorKind::of(K::ChannelClosed), "ChannelClosed", "channel closed"},
      {ExchangeErrorKind::of(K::Io), "Io", "connection error"},
      {ExchangeErrorKind::of(K::Connect), "Connect", "error trying to connect"},
      {ExchangeErrorKind::of(K::Body), "Body", "error reading a body from connection"},
      {ExchangeErrorKind::of(K::BodyWrite), "BodyWrite", "error writing a body to connection"},
      {ExchangeErrorKind::of(K::Shutdown), "Shutdown", "error shutting down connection"},
      {ExchangeErrorKind::of(K::Http2), "Http2", "http2 error"},
  };
  for (const auto& row : rows) {
    // kind_text() leaves out the ExchangeError(...) wrapper, so a row holds only the inner part,
    // such as "Parse(Header(Token))".
    EXPECT_EQ(kind_text(row.kind), row.text);
    // The record is built without a cause, so its summary is exactly the table text, with no ": "
    // and nothing after it.
    EXPECT_EQ(summary_string(ExchangeError(row.kind)), row.summary) << row.text;
  }
}

// Checks the payload alone and then inside its IoError. Both give the same summary, so wrapping it
// adds no prefix to the sentence a reader sees.
TEST(Http1ExchangeErrorTest, IncompleteBodyRecord) {
  IncompleteBody b;
  EXPECT_EQ(debug_string(b), "IncompleteBody");
  EXPECT_EQ(summary_string(b), "end of file before message length reached");
  EXPECT_EQ(summary_string(incomplete_body_error()), "end of file before message length reached");
}

TEST(Http1ExchangeErrorTest, KindsCompareBySubKind) {
  // Two separately built values are equal, as the comparison looks at the contents: tag Parse,
  // then tag Header, then Token.
  EXPECT_EQ(ExchangeErrorKind::parse_failure(ParseFailure::token()),
            ExchangeErrorKind::parse_failure(ParseFailure::token()));
  // Both sides are Parse and Header and differ only in the innermost value, so this fails if
  // equality stops at an outer tag.
  EXPECT_NE(ExchangeErrorKind::parse_failure(ParseFailure::token()),
            ExchangeErrorKind::parse_failure(ParseFailure::content_length_invalid()));
  // Neither kind has a sub-kind, so the tags alone decide.
  EXPECT_NE(ExchangeErrorKind::of(K::Body), ExchangeErrorKind::of(K::BodyWrite));
  EXPECT_EQ(kind_text(ExchangeErrorKind::parse_failure(ParseFailure::token())),
            "Parse(Header(Token))");
}

// Follows one record through its life: the cause is part of the summary at first, then moves out
// to the caller, and the record stays usable with its kind only.
TEST(Http1ExchangeErrorTest, SummaryCarriesCause) {
  auto e = ExchangeError::body_connection_error();
  // Taken before take_cause(), since afterwards the summary would hold only the text of the kind.
  std::string s = summary_string(e);
  // The search includes the ": " separator, so it matches only the appended cause and not similar
  // words in the kind's own text.
  EXPECT_NE(s.find(": connection error"), std::string::npos) << s;
  auto taken = e.take_cause();
  // Stops the test here if no cause came out, as the checks below would then prove nothing about
  // the move.
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(e.cause(), nullptr);
  // With the cause gone the comma disappears too; before, the same record rendered as
  // ExchangeError(Body, "connection error").
  EXPECT_EQ(debug_string(e), "ExchangeError(Body)");
}

}  // namespace
}  // namespace sq::http1
