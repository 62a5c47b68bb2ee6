/*
 * Checks both renderings of a ConnectError, with and without a cause, and how its cause moves
 * between owners. Expected texts are written out in full, except for the parts that come from the
 * system's message for an error number.
 */
#include "retrieval/net/connect_error.h"

#include <gtest/gtest.h>

#include "base/debug_writer.h"
#include "retrieval/net/testing/net_test_support.h"

namespace sq::net {
namespace {

using testing::as_text;
using testing::os_rendering;

// The two forms treat special characters differently: for the cause `bad "proxy"` the debug form
// escapes the quotes, while the summary carries them unchanged. The same holds for the tab in
// `a\tb`.
TEST(ConnectErrorTest, Renderings) {
  struct Case {
    const char* name;
    ConnectError error;
    std::string debug;
    std::string summary;
  };
  // Taken from the C library, since its wording for error 111 is not the same everywhere.
  std::string refused = std::strerror(111);
  Case cases[] = {
      {"NoCause", ConnectError(std::string(kHostMissing)), "\"invalid URL, host is missing\"",
       "invalid URL, host is missing"},
      {"EmptyList",
       ConnectError(std::string(kTcpConnectError),
                    IoError::custom(IoErrorKind::NotConnected, std::string("Network unreachable"))),
       "ConnectError(\"tcp connect error\", Custom { kind: NotConnected, error: \"Network "
       "unreachable\" })",
       "tcp connect error: Network unreachable"},
      {"Refused", ConnectError(std::string(kTcpConnectError), IoError::os(111)),
       "ConnectError(\"tcp connect error\", " + os_rendering(111, "ConnectionRefused") + ")",
       "tcp connect error: " + refused + " (os error 111)"},
      {"DnsCustom",
       ConnectError(std::string(kDnsError),
                    IoError::custom(IoErrorKind::Uncategorized,
                                    std::string("failed to lookup address information: x"))),
       "ConnectError(\"dns error\", Custom { kind: Uncategorized, error: \"failed to lookup "
       "address information: x\" })",
       "dns error: failed to lookup address information: x"},
      {"NonIoCause", ConnectError("tunnel failed", message_failure("bad \"proxy\"")),
       "ConnectError(\"tunnel failed\", \"bad \\\"proxy\\\"\")", "tunnel failed: bad \"proxy\""},
      {"EscapedMessage", ConnectError("a\tb"), "\"a\\tb\"", "a\tb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_string(c.error), c.debug);
    EXPECT_EQ(summary_string(c.error), c.summary);
  }
}

TEST(ConnectErrorTest, CauseIsOwnedAndMovable) {
  ConnectError e(std::string(kTcpConnectError), IoError::os(111));
  ASSERT_NE(e.cause(), nullptr);
  ConnectError moved = std::move(e);
  ASSERT_NE(moved.cause(), nullptr);
  EXPECT_EQ(moved.message(), "tcp connect error");
  auto cause = moved.take_cause();
  // Taking the cause empties the record's pointer, so from here on it renders like an error built
  // without one: debug() writes the message alone, with no ConnectError tuple around it.
  EXPECT_EQ(moved.cause(), nullptr);
  EXPECT_EQ(debug_string(*cause), os_rendering(111, "ConnectionRefused"));
  EXPECT_EQ(debug_string(moved), as_text("tcp connect error"));
}

}  // namespace
}  // namespace sq::net
