#include "base/io_error.h"

#include <cerrno>
#include <cstring>

#include "base/debug_writer.h"
#include "base/utf8.h"

// The XSI strerror_r; with _GNU_SOURCE glibc's header only declares the GNU one.
extern "C" int __xpg_strerror_r(int code, char* buf, std::size_t len) noexcept;

namespace sq {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view description;
};

constexpr KindInfo kKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"FilesystemQuotaExceeded", "filesystem quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};
static_assert(std::size(kKinds) == static_cast<std::size_t>(IoErrorKind::Uncategorized) + 1);

}  // namespace

std::string_view kind_name(IoErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }

std::string_view kind_description(IoErrorKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].description;
}

IoErrorKind kind_of_errno(int code) {
  using K = IoErrorKind;
  switch (code) {
    case EPERM:
    case EACCES:
      return K::PermissionDenied;
    case ENOENT:
      return K::NotFound;
    case EINTR:
      return K::Interrupted;
    case E2BIG:
      return K::ArgumentListTooLong;
    case EAGAIN:
      return K::WouldBlock;
    case ENOMEM:
      return K::OutOfMemory;
    case EBUSY:
      return K::ResourceBusy;
    case EEXIST:
      return K::AlreadyExists;
    case EXDEV:
      return K::CrossesDevices;
    case ENOTDIR:
      return K::NotADirectory;
    case EISDIR:
      return K::IsADirectory;
    case EINVAL:
      return K::InvalidInput;
    case ETXTBSY:
      return K::ExecutableFileBusy;
    case EFBIG:
      return K::FileTooLarge;
    case ENOSPC:
      return K::StorageFull;
    case ESPIPE:
      return K::NotSeekable;
    case EROFS:
      return K::ReadOnlyFilesystem;
    case EMLINK:
      return K::TooManyLinks;
    case EPIPE:
      return K::BrokenPipe;
    case EDEADLK:
      return K::Deadlock;
    case ENAMETOOLONG:
      return K::InvalidFilename;
    case ENOSYS:
      return K::Unsupported;
    case ENOTEMPTY:
      return K::DirectoryNotEmpty;
    case ELOOP:
      return K::FilesystemLoop;
    case EADDRINUSE:
      return K::AddrInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case ENETDOWN:
      return K::NetworkDown;
    case ENETUNREACH:
      return K::NetworkUnreachable;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ECONNRESET:
      return K::ConnectionReset;
    case ENOTCONN:
      return K::NotConnected;
    case ETIMEDOUT:
      return K::TimedOut;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case EHOSTUNREACH:
      return K::HostUnreachable;
    case ESTALE:
      return K::StaleNetworkFileHandle;
    case EDQUOT:
      return K::FilesystemQuotaExceeded;
    default:
      return K::Uncategorized;
  }
}

std::string os_error_message(int code) {
  char buf[128] = {};
  if (::__xpg_strerror_r(code, buf, sizeof buf) != 0 && buf[0] == '\0') {
    return "Unknown error " + std::to_string(code);
  }
  return to_utf8_lossy(std::string_view(buf, ::strnlen(buf, sizeof buf)));
}

IoError IoError::last_os_error() { return os(errno); }

IoErrorKind IoError::kind() const {
  return std::visit(
      [](const auto& r) -> IoErrorKind {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Os>) {
          return kind_of_errno(r.code);
        } else {
          return r.kind;
        }
      },
      repr_);
}

std::optional<int> IoError::raw_os_error() const {
  if (auto* o = std::get_if<Os>(&repr_)) return o->code;
  return std::nullopt;
}

const Failure* IoError::payload() const {
  if (auto* c = std::get_if<Custom>(&repr_)) return c->payload.get();
  return nullptr;
}

void IoError::debug(DebugWriter& w) const {
  if (auto* o = std::get_if<Os>(&repr_)) {
    w.begin_struct("Os");
    w.field("code");
    w.integer(o->code);
    w.field("kind");
    w.word(kind_name(kind_of_errno(o->code)));
    w.field("message");
    w.text(os_error_message(o->code));
    w.end();
  } else if (auto* s = std::get_if<Simple>(&repr_)) {
    w.begin_tuple("Kind");
    w.element();
    w.word(kind_name(s->kind));
    w.end();
  } else if (auto* m = std::get_if<SimpleMessage>(&repr_)) {
    w.begin_struct("Error");
    w.field("kind");
    w.word(kind_name(m->kind));
    w.field("message");
    w.text(m->message);
    w.end();
  } else {
    auto& c = std::get<Custom>(repr_);
    w.begin_struct("Custom");
    w.field("kind");
    w.word(kind_name(c.kind));
    w.field("error");
    c.payload->debug(w);
    w.end();
  }
}

void IoError::summary(std::string& out) const {
  if (auto* o = std::get_if<Os>(&repr_)) {
    out += os_error_message(o->code);
    out += " (os error ";
    out += std::to_string(o->code);
    out += ')';
  } else if (auto* s = std::get_if<Simple>(&repr_)) {
    out += kind_description(s->kind);
  } else if (auto* m = std::get_if<SimpleMessage>(&repr_)) {
    out += m->message;
  } else {
    std::get<Custom>(repr_).payload->summary(out);
  }
}

}  // namespace sq
