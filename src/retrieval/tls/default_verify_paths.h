#pragma once
// The trust of SSL_CTX_set_default_verify_paths, with the CA file looked up
// lazily. OpenSSL installs three lookups on the context's store, in this
// order: the CA file (SSL_CERT_FILE, else its built-in file), loaded whole at
// once; the hashed directory (SSL_CERT_DIR, else its built-in directory),
// searched by subject when a chain asks; the default store. Loading the file
// whole decodes every certificate of a system bundle, well over a hundred,
// for the one or two a chain uses.
//
// Here the file's lookup is one that answers by subject from a CaFileIndex:
// when the verifier asks for a subject, every certificate of the file with
// that subject is decoded once and added to the store, exactly as the hashed
// directory does it. The other two lookups are OpenSSL's own. A file that
// the index does not understand is loaded the ordinary way instead, and so
// is one that cannot be read (which then contributes nothing either way).

typedef struct ssl_ctx_st SSL_CTX;

namespace sq::tls {

enum class CaFileLoading {
  Lazy,   // indexed: certificates decoded when a chain asks for their subject
  Eager,  // SSL_CTX_set_default_verify_paths itself
};

struct VerifyPathsResult {
  int status;  // what SSL_CTX_set_default_verify_paths returns: 1, or 0 on failure
  CaFileLoading loading;
};

// Reads SSL_CERT_FILE and SSL_CERT_DIR (through OpenSSL, which reads them
// with secure_getenv): the caller holds the environment lock. Like
// SSL_CTX_set_default_verify_paths it clears the thread's error queue when it
// succeeds.
VerifyPathsResult set_default_verify_paths(SSL_CTX* ctx);

}  // namespace sq::tls
