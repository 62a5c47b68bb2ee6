#include "retrieval/url/host.h"

#include <unicode/uidna.h>

#include <climits>

#include "base/hex.h"
#include "base/icu_library.h"
#include "base/utf8.h"
#include "retrieval/url/percent_encode.h"

namespace sq::url::detail {
namespace {

enum HostCharClass : std::uint8_t {
  kForbiddenHost = 1 << 0,
  kForbiddenDomain = 1 << 1,
  kNonAscii = 1 << 2,
};

constexpr std::array<std::uint8_t, 256> make_host_table() {
  std::array<std::uint8_t, 256> t{};
  constexpr std::string_view forbidden_host("\0\t\n\r #/:<>?@[\\]^|", 17);
  for (char c : forbidden_host)
    t[static_cast<unsigned char>(c)] |= kForbiddenHost | kForbiddenDomain;
  for (int c = 0; c < 0x20; ++c) t[c] |= kForbiddenDomain;
  t['%'] |= kForbiddenDomain;
  t[0x7F] |= kForbiddenDomain;
  for (int c = 0x80; c < 0x100; ++c) t[c] |= kNonAscii;
  return t;
}

constexpr std::array<std::uint8_t, 256> kHostTable = make_host_table();

bool has_class(std::string_view s, std::uint8_t cls) {
  for (char c : s) {
    if (kHostTable[static_cast<unsigned char>(c)] & cls) return true;
  }
  return false;
}

// The UTS #46 processor with the URL options: bidi and joiner checks,
// non-transitional processing, no STD3 rules. Hyphen placement and DNS
// lengths are not checked, so their error bits are masked off below.
// Null when ICU cannot be loaded (see base/icu_library.h).
const UIDNA* uts46() {
  static const UIDNA* const processor = []() -> const UIDNA* {
    const IcuFunctions* unicode = icu();
    if (unicode == nullptr) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p =
        unicode->open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                            &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  return processor;
}

constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Code points whose UTS #46 status changed after the Unicode data that ICU 72
// carries (Unicode 15.0). The next revision of the mapping table dropped the
// exceptions kept for compatibility with IDNA2003: letters that had no lower
// case in Unicode 3.2 now map to it (for U+1E9E: to U+00DF, where older tables
// give "ss"), the five compatibility ideographs with corrected decompositions
// map to them, and U+180E and the deprecated format characters U+206A..U+206F
// are ignored. With older data, mapping them before ICU runs gives the current
// results; ICU that carries the newer table (ICU 74 on) gets the text as it is,
// so that its own data, and any later change to it, decides.
constexpr char32_t kIgnored = 0xFFFFFFFF;

char32_t newer_mapping(char32_t cp) {
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp + (0x2D00 - 0x10A0);
  if (cp >= 0x206A && cp <= 0x206F) return kIgnored;
  switch (cp) {
    case 0x04C0:
      return 0x04CF;
    case 0x180E:
      return kIgnored;
    case 0x1E9E:
      return 0x00DF;
    case 0x2132:
      return 0x214E;
    case 0x2183:
      return 0x2184;
    case 0x2F868:
      return 0x36FC;
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    default:
      return cp;
  }
}

// Decodes one well-formed UTF-8 sequence at `i`; anything else is reported as
// a single byte with code point 0xFFFFFFFE, which ICU gets unchanged.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  constexpr char32_t kRaw = 0xFFFFFFFE;
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return {kRaw, 1};
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {kRaw, 1};
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return {kRaw, 1};
  return {cp, len};
}

// Rewrites `in` into `out` when it holds any code point of the table above.
bool apply_newer_mappings(std::string_view in, std::string& out) {
  bool any = false;
  for (std::size_t i = 0; i < in.size() && !any;) {
    auto [cp, len] = decode_at(in, i);
    any = newer_mapping(cp) != cp;
    i += len;
  }
  if (!any) return false;
  out.clear();
  for (std::size_t i = 0; i < in.size();) {
    auto [cp, len] = decode_at(in, i);
    char32_t mapped = newer_mapping(cp);
    if (mapped == cp) {
      out.append(in.substr(i, len));
    } else if (mapped != kIgnored) {
      append_utf8(out, mapped);
    }
    i += len;
  }
  return true;
}

// ICU's own UTS #46 mapping of `domain`, appended to `out`.
bool icu_name_to_ascii(const UIDNA* idna, std::string_view domain, std::string& out) {
  char small[256];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  const auto to_ascii = icu()->name_to_ascii_utf8;  // loaded, since idna is not null
  int32_t n = to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()), small,
                       sizeof small, &info, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    std::string big(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    err = U_ZERO_ERROR;
    n = to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()), big.data(), n, &info,
                 &err);
    if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
    out.append(big.data(), static_cast<std::size_t>(n));
    return true;
  }
  if (U_FAILURE(err) || (info.errors & ~kIgnoredIdnaErrors) != 0) return false;
  out.append(small, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// The table's changes came as one revision of the mapping data; its best-known
// entry tells which side of it the loaded ICU is on: older data maps U+1E9E
// (capital sharp s) to "ss", newer data to U+00DF ("xn--zca").
bool icu_needs_newer_mappings() {
  static const bool needed = [] {
    const UIDNA* idna = uts46();
    std::string probe;
    return idna != nullptr && icu_name_to_ascii(idna, "\xE1\xBA\x9E", probe) && probe == "ss";
  }();
  return needed;
}

bool domain_to_ascii(std::string_view domain, bool newer_mappings, std::string& out) {
  const UIDNA* idna = uts46();
  // ICU takes int32 lengths; a host this long is no domain anyway.
  if (idna == nullptr || domain.size() > INT32_MAX / 8) return false;
  std::string mapped;
  if (newer_mappings && apply_newer_mappings(domain, mapped)) domain = mapped;
  return icu_name_to_ascii(idna, domain, out);
}

namespace {

bool icu_to_ascii(std::string_view domain, std::string& out) {
  return domain_to_ascii(domain, icu_needs_newer_mappings(), out);
}

// An IPv4 number: decimal, or octal after "0", or hex after "0x". Values are
// saturated well above 2^32, which fails the range checks all the same.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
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
      if (d >= static_cast<int>(radix)) d = -1;
    }
    if (d < 0) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > kCap) value = kCap;
  }
  return value;
}

std::expected<HostKind, UrlError::Kind> parse_opaque_host(std::string_view input,
                                                          std::string& out) {
  if (has_class(input, kForbiddenHost))
    return std::unexpected(UrlError::Kind::InvalidDomainCharacter);
  append_encoded(out, input, kC0Control);
  return HostKind::Domain;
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
    if (digits) return true;
  }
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
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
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
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        pieces[piece_index] = static_cast<std::uint16_t>(pieces[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    pieces[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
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
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < count; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    unsigned v = pieces[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned d = (v >> shift) & 0xF;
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

namespace {

// The ASCII case of domain to ASCII: lower-casing only, with the check for
// forbidden domain code points done in the same pass. Returns false, leaving
// `out` as it was, when the domain is not ASCII.
bool ascii_domain(std::string_view domain, std::string& out, bool& forbidden) {
  const std::size_t start = out.size();
  out.resize(start + domain.size());
  char* d = out.data() + start;
  std::uint8_t seen = 0;
  for (char ch : domain) {
    unsigned char c = static_cast<unsigned char>(ch);
    seen |= kHostTable[c];
    *d++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : ch;
  }
  if (seen & kNonAscii) {
    out.resize(start);
    return false;
  }
  forbidden = (seen & kForbiddenDomain) != 0;
  return true;
}

}  // namespace

std::expected<HostKind, UrlError::Kind> parse_host(std::string_view input, bool special,
                                                   std::string& out, Address& address) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') {
      return std::unexpected(UrlError::Kind::InvalidIpv6Address);
    }
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return std::unexpected(UrlError::Kind::InvalidIpv6Address);
    address = *a;
    out.push_back('[');
    append_ipv6(out, address);
    out.push_back(']');
    return HostKind::Ipv6;
  }
  if (!special) return parse_opaque_host(input, out);

  std::string decoded;
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  const std::size_t start = out.size();
  bool forbidden = false;
  if (!ascii_domain(domain, out, forbidden)) {
    if (!icu_to_ascii(domain, out)) return std::unexpected(UrlError::Kind::IdnaError);
    forbidden = has_class(std::string_view(out).substr(start), kForbiddenDomain);
  }
  if (out.size() == start) return std::unexpected(UrlError::Kind::IdnaError);
  if (forbidden) return std::unexpected(UrlError::Kind::InvalidDomainCharacter);
  std::string_view ascii(out.data() + start, out.size() - start);
  if (ends_in_number(ascii)) {
    auto v4 = parse_ipv4(ascii);
    if (!v4) return std::unexpected(UrlError::Kind::InvalidIpv4Address);
    address = Address{};
    address[0] = static_cast<std::uint8_t>(*v4 >> 24);
    address[1] = static_cast<std::uint8_t>(*v4 >> 16);
    address[2] = static_cast<std::uint8_t>(*v4 >> 8);
    address[3] = static_cast<std::uint8_t>(*v4);
    out.resize(start);
    append_ipv4(out, address);
    return HostKind::Ipv4;
  }
  return HostKind::Domain;
}

}  // namespace sq::url::detail
