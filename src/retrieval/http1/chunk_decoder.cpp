/*
 * Decodes a chunked body piece by piece, keeping its place in state_ so that input may be cut at
 * any byte. Size lines, line ends and trailers are consumed one byte at a time, while chunk data
 * is returned as a slice of the input, which ends the call. The caller therefore calls decode
 * again with what follows `consumed` until it sees an end or a failure, and asks on_eof() if the
 * connection closes first. For "3\r\nabc\r\n0\r\n\r\n" the first call takes 6 bytes and returns
 * "abc"; the second takes the other 7 and reports the end.
 */
#include "retrieval/http1/chunk_decoder.h"

#include <algorithm>
#include <limits>

#include "base/hex.h"
#include "retrieval/http1/exchange_error.h"

namespace sq::http1 {
IoErrorKind failure_kind(ChunkFailure f) {
  using K = IoErrorKind;
  switch (f) {
    case ChunkFailure::SizeOverflow:
    case ChunkFailure::ExtensionNewline:
    case ChunkFailure::ExtensionsOverLimit:
      return K::InvalidData;
    case ChunkFailure::EofInSizeLine:
    case ChunkFailure::EofInData:
      return K::UnexpectedEof;
    default:
      return K::InvalidInput;
  }
}

std::string_view failure_message(ChunkFailure f) {
  switch (f) {
    case ChunkFailure::MissingSizeDigit:
      return "Invalid chunk size line: missing size digit";
    case ChunkFailure::SizeOverflow:
      return "invalid chunk size: overflow";
    case ChunkFailure::InvalidSize:
      return "Invalid chunk size line: Invalid Size";
    case ChunkFailure::InvalidSizeLws:
      return "Invalid chunk size linear white space";
    case ChunkFailure::ExtensionNewline:
      return "invalid chunk extension contains newline";
    case ChunkFailure::ExtensionsOverLimit:
      return "chunk extensions over limit";
    case ChunkFailure::InvalidSizeLf:
      return "Invalid chunk size LF";
    case ChunkFailure::InvalidBodyCr:
      return "Invalid chunk body CR";
    case ChunkFailure::InvalidBodyLf:
      return "Invalid chunk body LF";
    case ChunkFailure::InvalidTrailerLf:
      return "Invalid trailer end LF";
    case ChunkFailure::InvalidEndLf:
      return "Invalid chunk end LF";
    case ChunkFailure::EofInSizeLine:
      return "unexpected EOF during chunk size line";
    case ChunkFailure::EofInData:
      return IncompleteBody::kMessage;
  }
  return "";
}

IoError to_io_error(ChunkFailure f) {
  // This case has its own error, built elsewhere, so it must not fall through to the plain text
  // form below.
  if (f == ChunkFailure::EofInData) return incomplete_body_error();
  return IoError::custom(failure_kind(f), std::string(failure_message(f)));
}

ChunkStep ChunkDecoder::decode(std::span<const std::byte> input) {
  using S = ChunkDecoderState;
  const auto* p = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t n = input.size();
  std::size_t i = 0;
  ChunkStep step;
  // `consumed` includes the offending byte, as i has already moved past it. state_ is left
  // unchanged, so the decoder does not remember the failure and the caller has to stop.
  auto fail = [&](ChunkFailure f) {
    step.consumed = i;
    step.failure = f;
    return step;
  };
  while (i < n) {
    if (state_ == S::Body) {
      // The one place bytes are not examined one by one: hand the data on.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size_, n - i));
      // A chunk may span several inputs: size_ counts down what is still due, and only at zero is
      // the closing CR expected.
      size_ -= take;
      if (size_ == 0) state_ = S::BodyCr;
      step.data = input.subspan(i, take);
      step.consumed = i + take;
      return step;
    }
    unsigned char c = p[i++];
    switch (state_) {
      case S::Start: {
        int d = hex_value(c);
        if (d < 0) return fail(ChunkFailure::MissingSizeDigit);
        size_ = static_cast<std::uint64_t>(d);
        state_ = S::Size;
        break;
      }
      case S::Size: {
        int d = hex_value(c);
        if (d >= 0) {
          constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
          // Tests before multiplying, so size_ never wraps. Sixteen hex digits F still fit; a 1
          // followed by sixteen zeros is refused at its last digit, where size_ is already
          // 0x1000000000000000 and the bound is 0x0FFFFFFFFFFFFFFF.
          if (size_ > (kMax - static_cast<std::uint64_t>(d)) / 16) {
            return fail(ChunkFailure::SizeOverflow);
          }
          size_ = size_ * 16 + static_cast<std::uint64_t>(d);
        } else if (c == '\t' || c == ' ') {
          state_ = S::SizeLws;
        } else if (c == ';') {
          state_ = S::Extension;
        } else if (c == '\r') {
          state_ = S::SizeLf;
        } else {
          return fail(ChunkFailure::InvalidSize);
        }
        break;
      }
      case S::SizeLws:
        if (c == '\t' || c == ' ') {
        } else if (c == ';') {
          state_ = S::Extension;
        } else if (c == '\r') {
          state_ = S::SizeLf;
        } else {
          return fail(ChunkFailure::InvalidSizeLws);
        }
        break;
      // The ';' that led here and the closing CR are not counted, so ";ab" uses two bytes of the
      // budget.
      case S::Extension:
        if (c == '\r') {
          state_ = S::SizeLf;
        } else if (c == '\n') {
          return fail(ChunkFailure::ExtensionNewline);
        } else {
          // One budget for the whole body, never reset between size lines.
          if (++extension_bytes_ > kMaxChunkExtensionBytes) {
            return fail(ChunkFailure::ExtensionsOverLimit);
          }
        }
        break;
      case S::SizeLf:
        if (c != '\n') return fail(ChunkFailure::InvalidSizeLf);
        // A size of zero marks the last chunk, which has no data; what follows is trailer lines or
        // the final CR LF.
        state_ = size_ == 0 ? S::EndCr : S::Body;
        break;
      case S::BodyCr:
        if (c != '\r') return fail(ChunkFailure::InvalidBodyCr);
        state_ = S::BodyLf;
        break;
      case S::BodyLf:
        if (c != '\n') return fail(ChunkFailure::InvalidBodyLf);
        state_ = S::Start;
        break;
      case S::EndCr:
        // Reached at the start of each line after the last chunk. A CR here means an empty line
        // and thus the end; another byte opens a trailer line, whose content is skipped.
        state_ = c == '\r' ? S::EndLf : S::Trailer;
        break;
      case S::Trailer:
        if (c == '\r') state_ = S::TrailerLf;
        break;
      case S::TrailerLf:
        if (c != '\n') return fail(ChunkFailure::InvalidTrailerLf);
        state_ = S::EndCr;
        break;
      case S::EndLf:
        if (c != '\n') return fail(ChunkFailure::InvalidEndLf);
        state_ = S::End;
        step.consumed = i;
        step.end = true;
        return step;
      case S::Body:
      case S::End:
        --i;  // nothing more belongs to this body
        step.consumed = i;
        step.end = state_ == S::End;
        return step;
    }
  }
  // The input ran out in the middle; state_ and size_ carry over to the next call. Empty input
  // after the end still reports the end.
  step.consumed = i;
  step.end = state_ == S::End;
  return step;
}

// Only a cut inside the data counts as EofInData. "5\r\nhel" gives that, but "5\r\nhello" gives
// EofInSizeLine, because all five bytes have arrived and the state is already BodyCr.
std::optional<ChunkFailure> ChunkDecoder::on_eof() const {
  switch (state_) {
    case ChunkDecoderState::End:
      return std::nullopt;
    case ChunkDecoderState::Body:
      return ChunkFailure::EofInData;
    default:
      return ChunkFailure::EofInSizeLine;
  }
}

}  // namespace sq::http1
