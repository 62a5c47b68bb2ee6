#pragma once
// CaFileIndex: the certificates of a PEM CA file, found by subject name
// without being decoded. Decoding a certificate (d2i_X509) costs most in its
// public key; a bundle holds well over a hundred roots of which a chain uses
// one or two. The index keeps each certificate's DER and its subject, so a
// lookup decodes only the certificates that carry the subject asked for.
//
// The index understands one layout only: blocks "-----BEGIN CERTIFICATE-----"
// to "-----END CERTIFICATE-----" of 64-column base64 lines, separated by
// lines that contain no dashes, each block one well-formed certificate. For
// anything else (another kind of block, headers, damaged base64 or DER, CR
// line ends, a NUL byte anywhere) parse() answers nullopt and the caller loads the file the
// ordinary way, so the outcome never depends on what the index guesses.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

typedef struct X509_name_st X509_NAME;

namespace sq::tls {

class CaFileIndex {
 public:
  static std::optional<CaFileIndex> parse(std::string_view pem);

  CaFileIndex(CaFileIndex&&) noexcept;
  CaFileIndex& operator=(CaFileIndex&&) noexcept;
  ~CaFileIndex();

  std::size_t size() const { return entries_.size(); }
  // The positions (in file order) of every certificate whose subject equals
  // `name` as OpenSSL compares names (X509_NAME_cmp).
  std::vector<std::size_t> find(const X509_NAME* name) const;
  std::span<const unsigned char> der(std::size_t position) const;
  const X509_NAME* subject(std::size_t position) const;

  // Owns a decoded name (the reader hands its names over in this form).
  struct NameFree {
    void operator()(X509_NAME* n) const;
  };

 private:
  struct Entry {
    std::unique_ptr<X509_NAME, NameFree> subject;
    std::vector<unsigned char> der;
  };
  CaFileIndex() = default;
  std::vector<Entry> entries_;        // file order
  std::vector<std::size_t> by_name_;  // positions sorted by (subject, position)
};

// The subject Name (its whole DER element) of a DER certificate, or nullopt
// unless `der` is exactly one certificate whose every element this reader
// checks is well formed. Never reads outside `der`.
std::optional<std::span<const unsigned char>> certificate_subject(
    std::span<const unsigned char> der);

}  // namespace sq::tls
