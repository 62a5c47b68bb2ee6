#include "base/io_error.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/debug_writer.h"

namespace sq {
namespace {

std::string as_text(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

TEST(IoErrorTest, Renderings) {
  struct Case {
    const char* name;
    IoError error;
    std::string debug;
    std::string summary;
  };
  std::string refused = std::strerror(111);
  Case cases[] = {
      {"Os", IoError::os(111),
       "Os { code: 111, kind: ConnectionRefused, message: " + as_text(refused) + " }",
       refused + " (os error 111)"},
      {"OsUnlisted", IoError::os(71),
       "Os { code: 71, kind: Uncategorized, message: " + as_text(std::strerror(71)) + " }",
       std::string(std::strerror(71)) + " (os error 71)"},
      {"Simple", IoError::simple(IoErrorKind::Interrupted), "Kind(Interrupted)",
       "operation interrupted"},
      {"SimpleMessage", IoError::simple_message(IoErrorKind::WriteZero, "failed to write"),
       "Error { kind: WriteZero, message: \"failed to write\" }", "failed to write"},
      {"CustomText", IoError::custom(IoErrorKind::NotConnected, "Network unreachable"),
       "Custom { kind: NotConnected, error: \"Network unreachable\" }", "Network unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_string(c.error), c.debug);
    EXPECT_EQ(summary_string(c.error), c.summary);
  }
}

TEST(IoErrorTest, BrokenPipeSummary) {
  EXPECT_EQ(summary_string(IoError::os(32)), "Broken pipe (os error 32)");
}

TEST(IoErrorTest, KindTable) {
  struct Row {
    int code;
    IoErrorKind kind;
  };
  const Row rows[] = {{1, IoErrorKind::PermissionDenied},
                      {13, IoErrorKind::PermissionDenied},
                      {2, IoErrorKind::NotFound},
                      {4, IoErrorKind::Interrupted},
                      {11, IoErrorKind::WouldBlock},
                      {22, IoErrorKind::InvalidInput},
                      {32, IoErrorKind::BrokenPipe},
                      {104, IoErrorKind::ConnectionReset},
                      {110, IoErrorKind::TimedOut},
                      {113, IoErrorKind::HostUnreachable},
                      {122, IoErrorKind::FilesystemQuotaExceeded},
                      {0, IoErrorKind::Uncategorized},
                      {9999, IoErrorKind::Uncategorized}};
  for (const auto& r : rows) {
    EXPECT_EQ(kind_of_errno(r.code), r.kind) << r.code;
  }
}

TEST(IoErrorTest, UnknownCodeHasText) { EXPECT_FALSE(os_error_message(9999).empty()); }

}  // namespace
}  // namespace sq
