#include "retrieval/tls/ca_file_index.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "retrieval/tls/testing/tls_test_support.h"

namespace sq::tls {
namespace {

using testing::der_of;
using testing::Identity;
using testing::make_ca_identity;
using testing::pem_of;
using testing::X509Ptr;

std::vector<unsigned char> der_of(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  std::vector<unsigned char> der(out, out + n);
  OPENSSL_free(out);
  return der;
}

// A version 1 certificate: no version field, no extensions.
X509Ptr v1_certificate(const char* common_name) {
  testing::PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 0);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// The subject as the walk finds it, from a heap copy of exactly the input's
// size so that any read past the end shows under the address sanitizer.
std::optional<std::vector<unsigned char>> subject_of(const std::vector<unsigned char>& der) {
  std::unique_ptr<unsigned char[]> exact(new unsigned char[der.size() + (der.empty() ? 1 : 0)]);
  std::copy(der.begin(), der.end(), exact.get());
  auto found = certificate_subject({exact.get(), der.size()});
  if (!found) return std::nullopt;
  return std::vector<unsigned char>(found->begin(), found->end());
}

TEST(CertificateSubjectTest, TakesTheSubjectOfVersion3AndVersion1Certificates) {
  Identity v3 = make_ca_identity("Index Root v3");
  X509Ptr v1 = v1_certificate("Index Root v1");
  for (X509* cert : {v3.cert.get(), v1.get()}) {
    SCOPED_TRACE(X509_get_version(cert));
    auto subject = subject_of(der_of(cert));
    ASSERT_TRUE(subject.has_value());
    EXPECT_EQ(*subject, der_of(X509_get_subject_name(cert)));
  }
}

// Every element of the walk is bounds-checked: no prefix of a certificate
// passes for one.
TEST(CertificateSubjectTest, RefusesEveryTruncation) {
  Identity ca = make_ca_identity("Index Root");
  const auto der = der_of(ca.cert.get());
  for (std::size_t n = 0; n < der.size(); ++n) {
    std::vector<unsigned char> prefix(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_FALSE(subject_of(prefix).has_value()) << "prefix of " << n << " bytes";
  }
  auto longer = der;
  longer.push_back(0);
  EXPECT_FALSE(subject_of(longer).has_value()) << "a byte after the certificate";
}

// The walk may refuse more than OpenSSL's decoder does (the file is then
// loaded whole), never less: whatever it accepts, d2i_X509 decodes whole,
// with the same subject. Every byte of two certificates is changed in turn.
TEST(CertificateSubjectTest, AcceptsOnlyWhatOpenSslDecodes) {
  Identity v3 = make_ca_identity("Mutated Root");
  X509Ptr v1 = v1_certificate("Mutated v1");
  for (X509* original : {v3.cert.get(), v1.get()}) {
    const auto der = der_of(original);
    int accepted = 0;
    for (std::size_t i = 0; i < der.size(); ++i) {
      for (unsigned char change : {0x01, 0x80, 0xff}) {
        auto mutated = der;
        mutated[i] = change == 0xff ? 0xff : static_cast<unsigned char>(der[i] ^ change);
        if (mutated == der) continue;
        auto subject = subject_of(mutated);
        if (!subject) continue;
        ++accepted;
        const unsigned char* p = mutated.data();
        X509Ptr decoded(d2i_X509(nullptr, &p, static_cast<long>(mutated.size())));
        ASSERT_NE(decoded, nullptr) << "byte " << i << " changed by " << int{change};
        EXPECT_EQ(p, mutated.data() + mutated.size());
        EXPECT_EQ(*subject, der_of(X509_get_subject_name(decoded.get()))) << "byte " << i;
      }
    }
    // Changes inside names, times, keys and signatures keep the shape.
    EXPECT_GT(accepted, 0);
    ERR_clear_error();
  }
}

TEST(CertificateSubjectTest, RefusesMalformedElements) {
  struct Case {
    const char* name;
    std::vector<unsigned char> der;
  };
  const Case cases[] = {
      {"empty", {}},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
      {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
      {"length beyond the input", {0x30, 0x84, 0xff, 0xff, 0xff, 0xff, 0x30, 0x00}},
      {"long form for a short length", {0x30, 0x81, 0x02, 0x30, 0x00}},
      {"high tag number", {0x3f, 0x01, 0x00}},
      {"not a sequence", {0x04, 0x02, 0x30, 0x00}},
      {"empty sequences", {0x30, 0x06, 0x30, 0x00, 0x30, 0x00, 0x03, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(subject_of(c.der).has_value()) << c.name;
  }
  EXPECT_EQ(ERR_peek_error(), 0UL) << "a refusal leaves nothing on the error queue";
}

struct Bundle {
  Identity a = make_ca_identity("Bundle Root A");
  Identity b1 = make_ca_identity("Bundle Root B");
  Identity b2 = make_ca_identity("Bundle Root B");
  std::string a_pem = pem_of(a.cert.get());
  std::string b1_pem = pem_of(b1.cert.get());
  std::string b2_pem = pem_of(b2.cert.get());
};

const Bundle& bundle() {
  static const Bundle b;
  return b;
}

// The PEM text with its first base64 line replaced.
std::string with_first_line(const std::string& pem, const std::string& line) {
  const std::size_t start = pem.find('\n') + 1;
  const std::size_t end = pem.find('\n', start);
  return pem.substr(0, start) + line + pem.substr(end);
}

TEST(CaFileIndexTest, UnderstandsOnlyPlainCertificateBlocks) {
  const Bundle& b = bundle();
  const std::string& a = b.a_pem;
  std::string crlf;
  for (char c : a) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  // The base64 of the block rewrapped at 76 columns.
  std::string body;
  for (std::size_t p = a.find('\n') + 1; a.compare(p, 5, "-----") != 0; p = a.find('\n', p) + 1) {
    body += a.substr(p, a.find('\n', p) - p);
  }
  std::string wide = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t p = 0; p < body.size(); p += 76) wide += body.substr(p, 76) + "\n";
  wide += "-----END CERTIFICATE-----\n";

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::size_t> certificates;  // nullopt: not understood
  };
  const Case cases[] = {
      {"empty file", "", 0},
      {"text only", "no certificates here\n", 0},
      {"one certificate", a, 1},
      {"three certificates", a + b.b1_pem + b.b2_pem, 3},
      {"comments and blank lines between blocks", "# A\n\n" + a + "\n# B\n" + b.b1_pem, 2},
      {"the same certificate twice", a + a, 2},
      {"no line feed at the end", a.substr(0, a.size() - 1), std::nullopt},
      {"CR LF line ends", crlf, std::nullopt},
      {"NUL line between blocks", a + std::string("\0\n", 2) + b.b1_pem, std::nullopt},
      {"NUL inside a comment", a + std::string("# a\0b\n", 7) + b.b1_pem, std::nullopt},
      {"76-column lines", wide, std::nullopt},
      {"byte order mark", "\xef\xbb\xbf" + a, std::nullopt},
      {"dashes in the text between blocks", "----- note\n" + a, std::nullopt},
      {"trusted certificate block",
       "-----BEGIN TRUSTED CERTIFICATE-----\nMAA=\n-----END TRUSTED CERTIFICATE-----\n",
       std::nullopt},
      {"revocation list block", "-----BEGIN X509 CRL-----\nMAA=\n-----END X509 CRL-----\n",
       std::nullopt},
      {"key block after a certificate",
       a + "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n", std::nullopt},
      {"header line in a block", with_first_line(a, "Proc-Type: 4,ENCRYPTED"), std::nullopt},
      {"character outside base64", with_first_line(a, std::string(63, 'A') + "*"), std::nullopt},
      {"short line before the last", with_first_line(a, "MII"), std::nullopt},
      {"block without an end line", a.substr(0, a.find("-----END")), std::nullopt},
      {"empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", std::nullopt},
      {"base64 of something else", "-----BEGIN CERTIFICATE-----\nMAA=\n-----END CERTIFICATE-----\n",
       std::nullopt},
      {"damaged second block", a + with_first_line(b.b1_pem, std::string(64, '/')), std::nullopt},
  };
  for (const Case& c : cases) {
    auto index = CaFileIndex::parse(c.text);
    ASSERT_EQ(index.has_value(), c.certificates.has_value()) << c.name;
    if (index) {
      EXPECT_EQ(index->size(), *c.certificates) << c.name;
    }
  }
  EXPECT_EQ(ERR_peek_error(), 0UL) << "parsing leaves nothing on the error queue";
}

// What the PEM reader decodes from each block, read with OpenSSL's own reader.
std::vector<std::vector<unsigned char>> pem_reader_blocks(const std::string& text) {
  std::vector<std::vector<unsigned char>> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.emplace_back(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

// The index keeps of each block exactly the bytes the PEM reader decodes, for
// every length of the last line and padding, and refuses a block whose base64
// the reader refuses.
TEST(CaFileIndexTest, KeepsTheBytesThePemReaderDecodes) {
  std::string file;
  std::vector<std::string> blocks;
  for (const char* cn : {"a", "ab", "abc", "abcd", "abcde", "abcdef"}) {
    blocks.push_back(pem_of(v1_certificate(cn).get()));
    file += blocks.back();
  }
  std::vector<std::string> files = {file};
  std::ifstream system_bundle("/etc/ssl/certs/ca-certificates.crt");
  if (system_bundle) {
    files.emplace_back(std::istreambuf_iterator<char>(system_bundle),
                       std::istreambuf_iterator<char>());
  }
  for (const std::string& text : files) {
    auto index = CaFileIndex::parse(text);
    if (&text != &files.front() && !index) continue;  // a bundle in another layout
    ASSERT_TRUE(index.has_value());
    auto expected = pem_reader_blocks(text);
    ASSERT_EQ(index->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto der = index->der(i);
      EXPECT_TRUE(std::equal(der.begin(), der.end(), expected[i].begin(), expected[i].end()))
          << "block " << i;
    }
  }

  // The last data line cut short by one character: a count of base64
  // characters that is not a multiple of four, refused by both.
  for (const std::string& block : blocks) {
    std::string cut = block;
    cut.erase(cut.rfind("\n-----END") - 1, 1);
    EXPECT_TRUE(pem_reader_blocks(cut).empty()) << cut;
    EXPECT_FALSE(CaFileIndex::parse(cut).has_value()) << cut;
  }
}

TEST(CaFileIndexTest, FindsEveryCertificateOfASubjectInFileOrder) {
  const Bundle& b = bundle();
  auto index = CaFileIndex::parse(b.b1_pem + b.a_pem + b.b2_pem);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->find(X509_get_subject_name(b.b1.cert.get())), (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(index->find(X509_get_subject_name(b.a.cert.get())), (std::vector<std::size_t>{1}));
  EXPECT_EQ(std::vector<unsigned char>(index->der(2).begin(), index->der(2).end()),
            der_of(b.b2.cert.get()));

  X509_NAME* unknown = X509_NAME_new();
  X509_NAME_add_entry_by_txt(unknown, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Bundle Root C"), -1, -1, 0);
  EXPECT_TRUE(index->find(unknown).empty());
  X509_NAME_free(unknown);
}

// Names are compared as OpenSSL compares them, by their canonical form: the
// string type, letter case and runs of spaces do not matter.
TEST(CaFileIndexTest, MatchesNamesByTheirCanonicalForm) {
  Identity ca = make_ca_identity("Canonical  Root");
  auto index = CaFileIndex::parse(pem_of(ca.cert.get()));
  ASSERT_TRUE(index.has_value());
  X509_NAME* asked = X509_NAME_new();
  X509_NAME_add_entry_by_txt(asked, "CN", V_ASN1_PRINTABLESTRING,
                             reinterpret_cast<const unsigned char*>("canonical root"), -1, -1, 0);
  ASSERT_NE(der_of(asked), der_of(X509_get_subject_name(ca.cert.get())));
  ASSERT_EQ(X509_NAME_cmp(asked, X509_get_subject_name(ca.cert.get())), 0);
  EXPECT_EQ(index->find(asked), (std::vector<std::size_t>{0}));
  X509_NAME_free(asked);
}

}  // namespace
}  // namespace sq::tls
