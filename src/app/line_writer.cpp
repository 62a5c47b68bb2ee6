/*
 * Sends complete lines to a file descriptor at once and holds a partial last line in memory.
 * write() splits its input at the last line feed and flush() empties what is held; both pass bytes
 * to write_through(), which repeats short writes until everything is taken or an error comes back.
 * Held bytes go out before newer ones, which keeps the output in order.
 */
#include "app/line_writer.h"

#include <unistd.h>

#include <cerrno>

namespace sq::app {

std::expected<void, IoError> LineWriter::write_through(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) {
      return std::unexpected(
          IoError::simple_message(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, IoError> LineWriter::flush() {
  if (buffer_.empty()) return {};
  // The bytes leave the buffer before the write, so after a failure a later flush does not send
  // them again.
  std::string pending = std::move(buffer_);
  buffer_.clear();
  return write_through(pending);
}

std::expected<void, IoError> LineWriter::write(std::string_view bytes) {
  if (unbuffered_) {
    if (auto r = flush(); !r) return r;
    return write_through(bytes);
  }
  std::size_t last_newline = bytes.rfind('\n');
  if (last_newline != std::string_view::npos) {
    // Complete lines go out now, together with what was waiting before them.
    std::string_view lines = bytes.substr(0, last_newline + 1);
    std::string_view rest = bytes.substr(last_newline + 1);
    if (buffer_.empty()) {
      if (auto r = write_through(lines); !r) return r;
    } else {
      std::string joined = std::move(buffer_);
      buffer_.clear();
      joined.append(lines);
      if (auto r = write_through(joined); !r) return r;
    }
    bytes = rest;
  }
  // With 1023 bytes held, two more make 1025, so the 1023 go out and the two wait.
  if (buffer_.size() + bytes.size() > kCapacity) {
    if (auto r = flush(); !r) return r;
    if (bytes.size() > kCapacity) return write_through(bytes);
  }
  buffer_.append(bytes);
  return {};
}

LineWriter& standard_output() {
  static LineWriter* const writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace sq::app
