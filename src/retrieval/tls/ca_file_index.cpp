#include "retrieval/tls/ca_file_index.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>

namespace sq::tls {
namespace {

using Bytes = std::span<const unsigned char>;

// --- DER ------------------------------------------------------------------
//
// A certificate is walked element by element, every length checked against
// what is left of its parent, so hostile input can neither make the walk read
// outside the buffer nor hide an element behind a wrong length. The checks
// are at least as strict as OpenSSL's decoder for each element: where this
// reader accepts a certificate, d2i_X509 accepts it too; where it refuses,
// the file is loaded the ordinary way.

constexpr unsigned char kBoolean = 0x01;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kNull = 0x05;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kUtcTime = 0x17;
constexpr unsigned char kGeneralizedTime = 0x18;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kVersionTag = 0xa0;          // [0] EXPLICIT
constexpr unsigned char kIssuerUniqueIdTag = 0x81;   // [1] IMPLICIT BIT STRING
constexpr unsigned char kSubjectUniqueIdTag = 0x82;  // [2] IMPLICIT BIT STRING
constexpr unsigned char kExtensionsTag = 0xa3;       // [3] EXPLICIT

struct Element {
  unsigned char tag;
  Bytes whole;  // header and content
  Bytes content;
};

class DerReader {
 public:
  explicit DerReader(Bytes in) : rest_(in) {}

  bool done() const { return rest_.empty(); }
  bool next_is(unsigned char tag) const { return !rest_.empty() && rest_[0] == tag; }

  // The next element if it has this tag and a definite, minimally encoded
  // length that fits in what is left.
  std::optional<Element> take(unsigned char tag) {
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t header = 2;
    std::size_t length = rest_[1];
    if (length & 0x80) {
      const std::size_t count = length & 0x7f;
      // 0x80 is the indefinite form (not DER); five or more length bytes
      // would describe more than any certificate holds.
      if (count == 0 || count > 4 || rest_.size() - 2 < count || rest_[2] == 0) {
        return std::nullopt;
      }
      length = 0;
      for (std::size_t i = 0; i < count; ++i) length = (length << 8) | rest_[2 + i];
      if (length < 0x80) return std::nullopt;  // the short form was due
      header += count;
    }
    if (length > rest_.size() - header) return std::nullopt;
    Element e{tag, rest_.first(header + length), rest_.subspan(header, length)};
    rest_ = rest_.subspan(header + length);
    return e;
  }

 private:
  Bytes rest_;
};

bool valid_integer(Bytes c) {
  if (c.empty()) return false;
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) {
    return false;  // padded
  }
  return true;
}

bool valid_object_id(Bytes c) {
  if (c.empty() || (c.back() & 0x80)) return false;
  bool starts_arc = true;
  for (unsigned char b : c) {
    if (starts_arc && b == 0x80) return false;  // padded arc
    starts_arc = !(b & 0x80);
  }
  return true;
}

bool valid_bit_string(Bytes c) {
  if (c.empty() || c[0] > 7) return false;
  return c.size() > 1 || c[0] == 0;
}

bool digits(Bytes c) {
  return std::all_of(c.begin(), c.end(), [](unsigned char b) { return b >= '0' && b <= '9'; });
}

// "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ", the only forms a certificate may use.
bool valid_time(DerReader& in) {
  std::size_t width;
  std::optional<Element> t;
  if (in.next_is(kUtcTime)) {
    t = in.take(kUtcTime);
    width = 13;
  } else {
    t = in.take(kGeneralizedTime);
    width = 15;
  }
  return t && t->content.size() == width && t->content.back() == 'Z' &&
         digits(t->content.first(width - 1));
}

// SEQUENCE { OBJECT IDENTIFIER, parameters OPTIONAL }, the parameters being
// absent, NULL, an OBJECT IDENTIFIER (a named curve) or a SEQUENCE.
bool valid_algorithm(DerReader& in) {
  auto seq = in.take(kSequence);
  if (!seq) return false;
  DerReader inner(seq->content);
  auto oid = inner.take(kObjectId);
  if (!oid || !valid_object_id(oid->content)) return false;
  if (inner.next_is(kNull)) {
    auto null = inner.take(kNull);
    if (!null || !null->content.empty()) return false;
  } else if (inner.next_is(kObjectId)) {
    auto param = inner.take(kObjectId);
    if (!param || !valid_object_id(param->content)) return false;
  } else if (inner.next_is(kSequence)) {
    if (!inner.take(kSequence)) return false;
  }
  return inner.done();
}

using NamePtr = std::unique_ptr<X509_NAME, CaFileIndex::NameFree>;

// The Name decoded by OpenSSL itself (cheap, and the same code that decodes it
// inside a certificate), which must take exactly the element.
NamePtr decode_name(Bytes whole) {
  if (whole.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = whole.data();
  NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(whole.size())));
  if (name && p != whole.data() + whole.size()) name.reset();
  return name;
}

// Extension ::= SEQUENCE { OBJECT IDENTIFIER, BOOLEAN OPTIONAL, OCTET STRING }
bool valid_extensions(Bytes explicit_content) {
  DerReader wrapper(explicit_content);
  auto list = wrapper.take(kSequence);
  if (!list || !wrapper.done() || list->content.empty()) return false;
  DerReader items(list->content);
  while (!items.done()) {
    auto ext = items.take(kSequence);
    if (!ext) return false;
    DerReader fields(ext->content);
    auto oid = fields.take(kObjectId);
    if (!oid || !valid_object_id(oid->content)) return false;
    if (fields.next_is(kBoolean)) {
      auto critical = fields.take(kBoolean);
      if (!critical || critical->content.size() != 1) return false;
    }
    if (!fields.take(kOctetString) || !fields.done()) return false;
  }
  return true;
}

// The subject element of the certificate, decoded into `subject`.
std::optional<Bytes> walk_certificate(Bytes der, NamePtr& subject_name) {
  DerReader top(der);
  auto cert = top.take(kSequence);
  if (!cert || !top.done()) return std::nullopt;  // exactly one element, nothing after

  DerReader body(cert->content);
  auto tbs = body.take(kSequence);
  if (!tbs || !valid_algorithm(body)) return std::nullopt;
  auto signature = body.take(kBitString);
  if (!signature || !valid_bit_string(signature->content) || !body.done()) return std::nullopt;

  DerReader fields(tbs->content);
  int version = 0;  // v1 when absent
  if (fields.next_is(kVersionTag)) {
    auto wrapper = fields.take(kVersionTag);
    if (!wrapper) return std::nullopt;
    DerReader inner(wrapper->content);
    auto number = inner.take(kInteger);
    if (!number || !inner.done() || number->content.size() != 1 || number->content[0] > 2) {
      return std::nullopt;
    }
    version = number->content[0];
  }
  auto serial = fields.take(kInteger);
  if (!serial || !valid_integer(serial->content)) return std::nullopt;
  if (!valid_algorithm(fields)) return std::nullopt;
  auto issuer = fields.take(kSequence);
  if (!issuer) return std::nullopt;

  auto validity = fields.take(kSequence);
  if (!validity) return std::nullopt;
  DerReader times(validity->content);
  if (!valid_time(times) || !valid_time(times) || !times.done()) return std::nullopt;

  auto subject = fields.take(kSequence);
  if (!subject) return std::nullopt;
  // Both names must decode. A root names itself with the same bytes as its
  // issuer, and then one decoding answers for both.
  subject_name = decode_name(subject->whole);
  if (!subject_name) return std::nullopt;
  if (!std::ranges::equal(issuer->whole, subject->whole) && !decode_name(issuer->whole)) {
    return std::nullopt;
  }

  auto key_info = fields.take(kSequence);
  if (!key_info) return std::nullopt;
  DerReader key(key_info->content);
  if (!valid_algorithm(key)) return std::nullopt;
  auto key_bits = key.take(kBitString);
  if (!key_bits || !valid_bit_string(key_bits->content) || !key.done()) return std::nullopt;

  for (unsigned char tag : {kIssuerUniqueIdTag, kSubjectUniqueIdTag}) {
    if (!fields.next_is(tag)) continue;
    auto id = fields.take(tag);
    if (!id || !valid_bit_string(id->content) || version < 1) return std::nullopt;
  }
  if (fields.next_is(kExtensionsTag)) {
    auto extensions = fields.take(kExtensionsTag);
    if (!extensions || version < 2 || !valid_extensions(extensions->content)) {
      return std::nullopt;
    }
  }
  if (!fields.done()) return std::nullopt;
  return subject->whole;
}

// --- PEM ------------------------------------------------------------------

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
constexpr std::size_t kLineWidth = 64;

// The value of a base64 character; -1 for any other byte, '=' included.
constexpr std::array<signed char, 256> kBase64Values = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
  return t;
}();

// One data line of a block, its bytes appended to `out`: up to 64 base64
// characters, a multiple of four, of which the last one or two may be '='
// padding; `last` tells whether the line must be the block's last (short or
// padded). Anything else is refused.
//
// This is what OpenSSL's decoder (EVP_DecodeUpdate and EVP_DecodeFinal, which
// the PEM reader uses) yields for such lines, and what it refuses: padding
// anywhere but at the end, and a count of characters that is not a multiple
// of four (every line before the last is full, so only the last one's count
// matters). It does so at a tenth of the cost.
bool decode_data_line(std::string_view line, std::vector<unsigned char>& out, bool& last) {
  const std::size_t size = line.size();
  if (size == 0 || size > kLineWidth || size % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && line[size - 1 - pad] == '=') ++pad;
  last = pad > 0 || size < kLineWidth;
  const std::size_t at = out.size();
  out.resize(at + size / 4 * 3);
  unsigned char* o = out.data() + at;
  const auto* in = reinterpret_cast<const unsigned char*>(line.data());
  int invalid = 0;  // the values' sign bits: set once any is -1
  auto put = [&](int a, int b, int c, int d) {
    invalid |= a | b | c | d;
    // Unsigned: a -1 yields garbage, refused below, not a shift of a negative.
    const std::uint32_t group = static_cast<std::uint32_t>(a) << 18 |
                                static_cast<std::uint32_t>(b) << 12 |
                                static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    *o++ = static_cast<unsigned char>(group >> 16);
    *o++ = static_cast<unsigned char>(group >> 8);
    *o++ = static_cast<unsigned char>(group);
  };
  const std::size_t unpadded = pad > 0 ? size - 4 : size;
  for (std::size_t i = 0; i < unpadded; i += 4) {
    put(kBase64Values[in[i]], kBase64Values[in[i + 1]], kBase64Values[in[i + 2]],
        kBase64Values[in[i + 3]]);
  }
  if (pad > 0) {
    const unsigned char* g = in + unpadded;
    put(kBase64Values[g[0]], kBase64Values[g[1]], pad == 2 ? 0 : kBase64Values[g[2]], 0);
  }
  if (invalid < 0) return false;
  out.resize(out.size() - pad);
  return true;
}

// The DER of every certificate block, or nullopt for anything else.
std::optional<std::vector<std::vector<unsigned char>>> certificate_blocks(std::string_view pem) {
  if (!pem.empty() && pem.back() != '\n') return std::nullopt;
  if (pem.find('\r') != std::string_view::npos) return std::nullopt;
  // The PEM reader's lines come from fgets and are measured with strlen, so
  // a NUL byte cuts a line short, and one that begins a read ends the file.
  if (pem.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::vector<unsigned char>> blocks;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t eol = pem.find('\n', pos);
    std::string_view line = pem.substr(pos, eol - pos);
    pos = eol + 1;
    if (line != kBegin) {
      // Text between blocks is skipped, as the PEM reader skips it, as long as
      // nothing in it could be taken for the start of a block.
      if (line.find("-----") != std::string_view::npos) return std::nullopt;
      continue;
    }
    std::vector<unsigned char> der;
    bool last_seen = false;  // a short or padded line ends the data
    for (;;) {
      if (pos >= pem.size()) return std::nullopt;  // no end line
      eol = pem.find('\n', pos);
      line = pem.substr(pos, eol - pos);
      pos = eol + 1;
      if (line == kEnd) break;
      if (last_seen || !decode_data_line(line, der, last_seen)) return std::nullopt;
    }
    if (der.empty()) return std::nullopt;
    blocks.push_back(std::move(der));
  }
  return blocks;
}

}  // namespace

void CaFileIndex::NameFree::operator()(X509_NAME* n) const { X509_NAME_free(n); }

CaFileIndex::CaFileIndex(CaFileIndex&&) noexcept = default;
CaFileIndex& CaFileIndex::operator=(CaFileIndex&&) noexcept = default;
CaFileIndex::~CaFileIndex() = default;

std::optional<Bytes> certificate_subject(Bytes der) {
  // Refusals leave nothing behind on the error queue.
  ERR_set_mark();
  NamePtr name;
  auto subject = walk_certificate(der, name);
  ERR_pop_to_mark();
  return subject;
}

std::optional<CaFileIndex> CaFileIndex::parse(std::string_view pem) {
  auto blocks = certificate_blocks(pem);
  if (!blocks) return std::nullopt;
  CaFileIndex index;
  index.entries_.reserve(blocks->size());
  ERR_set_mark();
  for (auto& der : *blocks) {
    NamePtr name;
    if (!walk_certificate(der, name)) {
      ERR_pop_to_mark();
      return std::nullopt;
    }
    index.entries_.push_back(Entry{std::move(name), std::move(der)});
  }
  ERR_pop_to_mark();
  // X509_NAME_cmp orders names by their canonical encodings, so equal names
  // are neighbours; ties keep file order.
  index.by_name_.resize(index.entries_.size());
  for (std::size_t i = 0; i < index.by_name_.size(); ++i) index.by_name_[i] = i;
  std::sort(index.by_name_.begin(), index.by_name_.end(), [&](std::size_t a, std::size_t b) {
    const int order =
        X509_NAME_cmp(index.entries_[a].subject.get(), index.entries_[b].subject.get());
    return order != 0 ? order < 0 : a < b;
  });
  return index;
}

std::vector<std::size_t> CaFileIndex::find(const X509_NAME* name) const {
  ERR_set_mark();
  auto first = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                [&](std::size_t i, const X509_NAME* n) {
                                  return X509_NAME_cmp(entries_[i].subject.get(), n) < 0;
                                });
  std::vector<std::size_t> found;
  for (auto it = first;
       it != by_name_.end() && X509_NAME_cmp(entries_[*it].subject.get(), name) == 0; ++it) {
    found.push_back(*it);
  }
  ERR_pop_to_mark();
  return found;
}

std::span<const unsigned char> CaFileIndex::der(std::size_t position) const {
  return entries_.at(position).der;
}

const X509_NAME* CaFileIndex::subject(std::size_t position) const {
  return entries_.at(position).subject.get();
}

}  // namespace sq::tls
