#pragma once
// IoError: the failure record of every operating-system call and of every read
// or write on a Transport. Exactly one of four forms: Os, Simple, SimpleMessage,
// Custom.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/failure.h"

namespace sq {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  FilesystemLoop,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

std::string_view kind_name(IoErrorKind kind);
// A short lower-case description, used by the summary of the Simple form.
std::string_view kind_description(IoErrorKind kind);
IoErrorKind kind_of_errno(int code);
// libc's text for `code` (XSI strerror_r, 128-byte buffer, invalid UTF-8 as U+FFFD).
std::string os_error_message(int code);

class IoError final : public Failure {
 public:
  static IoError os(int code) { return IoError(Os{code}); }
  static IoError last_os_error();
  static IoError simple(IoErrorKind kind) { return IoError(Simple{kind}); }
  // `message` must outlive the record (a fixed text).
  static IoError simple_message(IoErrorKind kind, std::string_view message) {
    return IoError(SimpleMessage{kind, message});
  }
  static IoError custom(IoErrorKind kind, FailurePtr payload) {
    return IoError(Custom{kind, std::move(payload)});
  }
  static IoError custom(IoErrorKind kind, std::string text) {
    return custom(kind, message_failure(std::move(text)));
  }

  IoError(IoError&&) noexcept = default;
  IoError& operator=(IoError&&) noexcept = default;

  IoErrorKind kind() const;
  std::optional<int> raw_os_error() const;
  bool would_block() const { return kind() == IoErrorKind::WouldBlock; }
  // The payload of the Custom form, else null.
  const Failure* payload() const;

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  struct Os {
    int code;
  };
  struct Simple {
    IoErrorKind kind;
  };
  struct SimpleMessage {
    IoErrorKind kind;
    std::string_view message;
  };
  struct Custom {
    IoErrorKind kind;
    FailurePtr payload;
  };
  using Repr = std::variant<Os, Simple, SimpleMessage, Custom>;
  explicit IoError(Repr r) : repr_(std::move(r)) {}
  Repr repr_;
};

}  // namespace sq
