/*
 * Turns the host text of a URL into its serialized form and reports whether it is a domain, an
 * IPv4 or an IPv6 address. Bracketed text goes to the IPv6 parser and hosts of non-special schemes
 * are only checked and encoded. The rest are percent-decoded, converted to ASCII, checked for
 * forbidden characters and finally tested for being an IPv4 address. That order matters, since
 * decoding and mapping can both produce characters that the later steps must see.
 */
#include "retrieval/url/host.h"

#include "retrieval/url/idna.h"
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
  // The explicit length is needed because the list starts with a NUL, at which a view built from
  // the bare literal would end.
  constexpr std::string_view forbidden_host("\0\t\n\r #/:<>?@[\\]^|", 17);
  for (char c : forbidden_host)
    t[static_cast<unsigned char>(c)] |= kForbiddenHost | kForbiddenDomain;
  for (int c = 0; c < 0x20; ++c) t[c] |= kForbiddenDomain;
  // Forbidden in domains only: they are decoded first, so a "%" still there is literal, while an
  // opaque host may keep its escapes.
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

std::expected<HostKind, UrlError::Kind> parse_opaque_host(std::string_view input,
                                                          std::string& out) {
  // Checked before anything is appended, so a refusal leaves `out` untouched. Case and existing
  // escapes are kept, and "é" in UTF-8 becomes "%C3%A9".
  if (has_class(input, kForbiddenHost))
    return std::unexpected(UrlError::Kind::InvalidDomainCharacter);
  append_encoded(out, input, kC0Control);
  return HostKind::Domain;
}

bool icu_to_ascii(std::string_view domain, std::string& out) {
  return domain_to_ascii(domain, icu_needs_newer_mappings(), out);
}

// The ASCII case of domain to ASCII: lower-casing only, with the check for
// forbidden domain code points done in the same pass. Returns false, leaving
// `out` as it was, when the domain is not ASCII.
bool ascii_domain(std::string_view domain, std::string& out, bool& forbidden) {
  const std::size_t start = out.size();
  out.resize(start + domain.size());
  // Taken after the resize, which may move the buffer.
  char* d = out.data() + start;
  std::uint8_t seen = 0;
  for (char ch : domain) {
    unsigned char c = static_cast<unsigned char>(ch);
    seen |= kHostTable[c];
    *d++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : ch;
  }
  // Tested before the forbidden bit: `forbidden` is not set on this path, and the caller computes
  // it from ICU's output instead.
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
  // Views either the input or `decoded`, which is declared outside the block so that it outlives
  // the view.
  std::string_view domain = input;
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  const std::size_t start = out.size();
  bool forbidden = false;
  if (!ascii_domain(domain, out, forbidden)) {
    if (!icu_to_ascii(domain, out)) return std::unexpected(UrlError::Kind::IdnaError);
    // Mapping can create forbidden characters: the fullwidth solidus U+FF0F becomes "/". Only the
    // part from `start` on is checked, since `out` may already hold earlier text.
    forbidden = has_class(std::string_view(out).substr(start), kForbiddenDomain);
  }
  // Catches names that vanish in mapping, such as a lone soft hyphen.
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
