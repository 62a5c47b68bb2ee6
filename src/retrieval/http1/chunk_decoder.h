#pragma once
// ChunkDecoder: the chunked transfer coding as a byte-at-a-time state machine
// over the size lines, passing chunk data through as slices of the input (no
// copy). No I/O: the driver feeds it whatever arrived.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/io_error.h"

namespace sq::http1 {

// Extension bytes allowed over all size lines of one body; the 16384th fails.
inline constexpr std::uint64_t kMaxChunkExtensionBytes = 16383;

enum class ChunkDecoderState : std::uint8_t {
  Start,
  Size,
  SizeLws,
  Extension,
  SizeLf,
  Body,
  BodyCr,
  BodyLf,
  Trailer,
  TrailerLf,
  EndCr,
  EndLf,
  End,
};

enum class ChunkFailure : std::uint8_t {
  MissingSizeDigit,     // InvalidInput "Invalid chunk size line: missing size digit"
  SizeOverflow,         // InvalidData "invalid chunk size: overflow"
  InvalidSize,          // InvalidInput "Invalid chunk size line: Invalid Size"
  InvalidSizeLws,       // InvalidInput "Invalid chunk size linear white space"
  ExtensionNewline,     // InvalidData "invalid chunk extension contains newline"
  ExtensionsOverLimit,  // InvalidData "chunk extensions over limit"
  InvalidSizeLf,        // InvalidInput "Invalid chunk size LF"
  InvalidBodyCr,        // InvalidInput "Invalid chunk body CR"
  InvalidBodyLf,        // InvalidInput "Invalid chunk body LF"
  InvalidTrailerLf,     // InvalidInput "Invalid trailer end LF"
  InvalidEndLf,         // InvalidInput "Invalid chunk end LF"
  EofInSizeLine,        // UnexpectedEof "unexpected EOF during chunk size line"
  EofInData,            // UnexpectedEof, payload IncompleteBody
};

IoErrorKind failure_kind(ChunkFailure f);
// The message text; for EofInData the IncompleteBody message.
std::string_view failure_message(ChunkFailure f);
// The IoError the body fails with.
IoError to_io_error(ChunkFailure f);

struct ChunkStep {
  // Bytes of the input taken, including `data`; never more than the input.
  std::size_t consumed = 0;
  // Chunk data found, a slice of the input ending at input[consumed]; empty
  // when none (empty pieces are never reported as data).
  std::span<const std::byte> data;
  bool end = false;  // the last CR LF has been taken
  std::optional<ChunkFailure> failure;
};

class ChunkDecoder {
 public:
  // Consumes size-line bytes up to the first chunk data, which it returns (the
  // caller feeds the rest again), or to the end of the body, a failure, or the
  // end of the input.
  ChunkStep decode(std::span<const std::byte> input);
  ChunkStep decode(std::string_view input) {
    return decode(std::as_bytes(std::span<const char>(input.data(), input.size())));
  }
  // The failure for the connection ending now (nullopt once the body is complete).
  std::optional<ChunkFailure> on_eof() const;

  ChunkDecoderState state() const { return state_; }
  bool done() const { return state_ == ChunkDecoderState::End; }
  // What remains of the current chunk's data.
  std::uint64_t remaining() const { return size_; }

 private:
  ChunkDecoderState state_ = ChunkDecoderState::Start;
  std::uint64_t size_ = 0;
  std::uint64_t extension_bytes_ = 0;
};

}  // namespace sq::http1
