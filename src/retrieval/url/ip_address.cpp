/*
 * Converts IP address text to bytes and back. IPv4 parsing yields one 32-bit number, while IPv6
 * parsing yields 16 bytes in network order; the writers read that byte array, with an IPv4 address
 * in its first four bytes. A caller is expected to ask ends_in_number() first and then treat a
 * parse_ipv4() failure as an invalid host, not as a domain name. The parsers return an empty
 * optional on bad input, and the writers append to the string they are given.
 */
#include "retrieval/url/ip_address.h"

#include "base/hex.h"

namespace sq::url::detail {
namespace {

// An IPv4 number: decimal, or octal after "0", or hex after "0x". Values are
// saturated well above 2^32, which fails the range checks all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix alone is accepted: "0x" leaves no digits and yields 0. A single "0" stays decimal,
  // and "010" is 8.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  std::uint64_t value = 0;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16) {
      d = hex_value(c);
    } else {
      d = (c >= '0' && c <= '9') ? c - '0' : -1;
      // Refuses 8 and 9 in octal, so "08" is no number.
      if (d >= static_cast<int>(radix)) d = -1;
    }
    if (d < 0) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    // Capping after each digit keeps the next multiplication by at most 16 far below 2^64, however
    // long the input is.
    if (value > kCap) value = kCap;
  }
  return value;
}

}  // namespace

bool ends_in_number(std::string_view input) {
  if (!input.empty() && input.back() == '.') {
    if (input.size() == 1) return false;
    input.remove_suffix(1);
  }
  std::size_t dot = input.rfind('.');
  std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    // Plain digits count even when they do not parse: "1.09" answers true here, and parse_ipv4()
    // then refuses it for the bad octal, so it cannot pass as a domain.
    if (digits) return true;
  }
  // Reached for an empty or not fully decimal last label; in practice this accepts the hex forms,
  // such as "a.0x1f".
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  if (!input.empty() && input.back() == '.' && input.size() > 1) input.remove_suffix(1);
  std::uint64_t numbers[4];
  std::size_t count = 0;
  std::size_t pos = 0;
  for (;;) {
    std::size_t dot = input.find('.', pos);
    std::string_view part = input.substr(pos, dot == std::string_view::npos ? dot : dot - pos);
    // Tested before storing, since a fifth part would overrun the array.
    if (count == 4) return std::nullopt;
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t last = numbers[count - 1];
  // The last part fills all the bytes the earlier ones leave: below 2^32 when alone, below 2^24
  // after one part, below 2^8 after three. "1.256" is therefore 1.0.1.0.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::optional<Address> parse_ipv6(std::string_view input) {
  std::uint16_t pieces[8] = {};
  int piece_index = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = input.size();
  // Gives -1 past the end, so the code below can look ahead without separate length checks.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The increment leaves one zero piece behind, so "::" stands for at least one. `compress` is
    // the index of the first piece after the gap.
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would make the length of both gaps ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // Stops after four digits; a fifth is then neither ":" nor the end, and is refused below.
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // step back and read them again.
      p -= static_cast<std::size_t>(length);
      // The four decimal bytes take two pieces, so at most six may come before them.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" fails here although parse_ipv4()
            // would read it as octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share a piece: "1.2" gives 0x0102. The index moves on after the second and
        // the fourth.
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end is refused; in "1::" the second colon is still ahead and passes.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    pieces[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // Moves the pieces after the gap to the end, last one first. "1::2" is read as 1, 0, 2 with
    // `compress` 2 and `piece_index` 3, so one swap exchanges pieces 2 and 7, and the zeros fill
    // the middle.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(pieces[piece_index], pieces[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  Address a{};
  for (int i = 0; i < 8; ++i) {
    a[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
    a[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xFF);
  }
  return a;
}

void append_ipv4(std::string& out, const Address& a) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    unsigned v = a[i];
    if (v >= 100) out.push_back(static_cast<char>('0' + v / 100));
    // Tests the whole value, not the tens digit, so that 105 keeps its inner zero.
    if (v >= 10) out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
}

namespace {

void append_pieces(std::string& out, const Address& a, int count) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < count;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < count && pieces[j] == 0) ++j;
    // Starting from a length of 1 leaves a lone zero piece written as "0", and the strict
    // comparison keeps the earlier of two equal runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < count; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written one colon, so one more completes the
      // "::". The loop's own increment accounts for the last piece of the run.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = pieces[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
      // Drops leading zeros but keeps inner ones, and always writes the last digit: 0x0A0B gives
      // "a0b" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != count - 1) out.push_back(':');
  }
}

}  // namespace

void append_ipv6(std::string& out, const Address& a) { append_pieces(out, a, 8); }

void append_ipv6_display(std::string& out, const Address& a) {
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  mapped = mapped && a[10] == 0xFF && a[11] == 0xFF;
  if (!mapped) {
    append_ipv6(out, a);
    return;
  }
  out += "::ffff:";
  Address v4{};
  for (int i = 0; i < 4; ++i) v4[i] = a[12 + i];
  append_ipv4(out, v4);
}

}  // namespace sq::url::detail
