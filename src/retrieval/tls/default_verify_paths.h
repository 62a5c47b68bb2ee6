#pragma once
// The trust of SSL_CTX_set_default_verify_paths, with the CA file looked up
// lazily. OpenSSL installs three lookups on the context's store, in this
// order: the CA file (SSL_CERT_FILE, else its built-in file), loaded whole at
// once; the hashed directory (SSL_CERT_DIR, else its built-in directory),
// searched by subject when a chain asks; the default store. Loading the file
// whole decodes every certificate of a system bundle, well over a hundred,
// for the one or two a chain uses.
//
// Here a regular CA file that the CaFileIndex understands is looked up by
// subject instead: when the verifier asks for a subject, every certificate of
// the file with that subject is decoded and added to the store, all at once.
// The directory and default-store lookups run inside that lookup, against a
// store of their own; what they bring is moved into the context's store only
// after the file's certificates of the same subjects, so the store holds for
// every subject what the eager load would hold at that point.
//
// A regular file that the index does not understand is loaded by
// SSL_CTX_set_default_verify_paths itself. Anything else (a pipe, a FIFO, a
// device) is read once, as a stream, by the same loader the eager load uses
// (a stdio stream, so its line reader is the same) with a time limit.

#include <chrono>

typedef struct ssl_ctx_st SSL_CTX;

namespace sq::tls {

// The longest a CA file that is not a regular file may take to read.
inline constexpr std::chrono::milliseconds kCaStreamReadLimit{30'000};

enum class CaFileLoading {
  Lazy,    // indexed: certificates decoded when a chain asks for their subject
  Eager,   // SSL_CTX_set_default_verify_paths itself
  Stream,  // read once as a stream and loaded whole, as the eager load does
};

struct VerifyPathsResult {
  int status;  // what SSL_CTX_set_default_verify_paths returns: 1, or 0 on failure
  CaFileLoading loading;
  bool timed_out = false;  // the stream did not end within its limit (status 0)
};

// Reads SSL_CERT_FILE and SSL_CERT_DIR (through OpenSSL, which reads them
// with secure_getenv): the caller holds the environment lock. Like
// SSL_CTX_set_default_verify_paths it clears the thread's error queue when it
// succeeds. `stream_limit` bounds the reading of a CA file that is a stream.
VerifyPathsResult set_default_verify_paths(
    SSL_CTX* ctx, std::chrono::milliseconds stream_limit = kCaStreamReadLimit);

}  // namespace sq::tls
