/*
 * Checks the text of each TLS failure record, the draining of OpenSSL's error queue and the
 * settings and sharing of a built context. A table pairs a function that makes a record with one
 * that gives the expected debug text, and a single test walks through it. Expected library and
 * reason texts are asked of the linked OpenSSL, so the tests do not depend on its exact wording.
 * The queue tests raise real entries on the current thread and therefore clear the queue first.
 */
#include "retrieval/tls/tls_error.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>

#include "base/debug_writer.h"
#include "retrieval/tls/tls_context.h"

namespace sq::tls {
namespace {

// ERR_PACK puts the library number above the reason number in one code. For this pair the result
// is 0x0A000086, or 167772294 in decimal.
const unsigned long kVerifyFailed = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
// A library without registered texts.
const unsigned long kNoTexts = ERR_PACK(ERR_LIB_USER, 0, 1);

// OpenSSL's texts of the linked library; the strings are registered by its
// initialisation, which each test may be the first to need.
std::string q(const char* s) {
  // An EXPECT, since ASSERT cannot be used in a function that returns a value; the fallback below
  // then avoids building a string from null.
  EXPECT_NE(s, nullptr);
  return std::string("\"") + (s ? s : "") + "\"";
}

class TlsRecordsTest : public ::testing::Test {
 protected:
  // The expected strings call OpenSSL's lookup functions directly, without the initialisation the
  // records do for themselves, so it has to happen before each test body.
  void SetUp() override { init_openssl(); }
};

// File and line are fixed at a.c and 3, which the expected texts below repeat literally.
OpenSslError entry(unsigned long code, std::optional<std::string> function = "f",
                   std::optional<std::string> data = std::nullopt) {
  return OpenSslError(code, std::move(function), "a.c", 3, std::move(data));
}

ErrorStack stack_of(std::vector<OpenSslError> errors) { return ErrorStack(std::move(errors)); }

// Both sides are functions so that nothing runs while the static table is being constructed. They
// are called inside the test, after SetUp has registered OpenSSL's texts.
struct RenderCase {
  const char* name;
  std::function<FailurePtr()> make;
  std::function<std::string()> want;
};

std::string verify_failed_entry() {
  return "Error { code: " + std::to_string(kVerifyFailed) +
         ", library: " + q(ERR_lib_error_string(kVerifyFailed)) +
         ", function: \"f\", reason: " + q(ERR_reason_error_string(kVerifyFailed)) +
         ", file: \"a.c\", line: 3 }";
}

const RenderCase kCases[] = {
    {"EntryWithEveryField", [] { return make_failure(entry(kVerifyFailed, "f", "x=1")); },
     [] {
       // Cuts the closing " }" of two characters, then adds the data field and closes the record
       // again.
       std::string s = verify_failed_entry();
       return s.substr(0, s.size() - 2) + ", data: \"x=1\" }";
     }},
    {"EntryWithoutTextsOrFunction", [] { return make_failure(entry(kNoTexts, std::nullopt)); },
     [] { return "Error { code: " + std::to_string(kNoTexts) + ", file: \"a.c\", line: 3 }"; }},
    {"EntryDataIsQuoted",
     [] { return make_failure(entry(kNoTexts, std::nullopt, "say \"hi\"\n")); },
     [] {
       // The quotes and the newline in the data must come out escaped, keeping the rendered record
       // on one line.
       return "Error { code: " + std::to_string(kNoTexts) +
              ", file: \"a.c\", line: 3, data: \"say \\\"hi\\\"\\n\" }";
     }},
    {"EmptyStack", [] { return make_failure(ErrorStack()); }, [] { return "ErrorStack([])"; }},
    {"StackOfTwo",
     [] {
       // Filled by push_back, which moves each record in; a braced initializer list would have to
       // copy them.
       std::vector<OpenSslError> v;
       v.push_back(entry(kVerifyFailed));
       v.push_back(entry(kNoTexts, std::nullopt));
       return make_failure(stack_of(std::move(v)));
     },
     [] {
       return "ErrorStack([" + verify_failed_entry() +
              ", Error { code: " + std::to_string(kNoTexts) + ", file: \"a.c\", line: 3 }])";
     }},
    {"VerifyResultOk", [] { return make_failure(X509VerifyResult(0)); },
     [] {
       return "X509VerifyResult { code: 0, error: " + q(X509_verify_cert_error_string(0)) + " }";
     }},
    {"VerifyResultHostnameMismatch", [] { return make_failure(X509VerifyResult(62)); },
     [] {
       return "X509VerifyResult { code: 62, error: " + q(X509_verify_cert_error_string(62)) + " }";
     }},
    {"CallWithoutCause", [] { return make_failure(SslCallError(SSL_ERROR_SYSCALL)); },
     [] { return std::string("Error { code: ErrorCode(5), cause: None }"); }},
    {"CallWithIoCause",
     [] {
       // The code and the cause are stored independently, so the debug text shows both: 2 for
       // SSL_ERROR_WANT_READ and the I/O error beside it.
       return make_failure(
           SslCallError(SSL_ERROR_WANT_READ, IoError::simple(IoErrorKind::WouldBlock)));
     },
     [] { return std::string("Error { code: ErrorCode(2), cause: Some(Io(Kind(WouldBlock))) }"); }},
    {"CallWithSslCause",
     [] {
       std::vector<OpenSslError> v;
       v.push_back(entry(kVerifyFailed));
       return make_failure(SslCallError(SSL_ERROR_SSL, stack_of(std::move(v))));
     },
     [] {
       return "Error { code: ErrorCode(1), cause: Some(Ssl(ErrorStack([" + verify_failed_entry() +
              "]))) }";
     }},
    {"TlsErrorNormal", [] { return make_failure(TlsError::normal(ErrorStack())); },
     [] { return std::string("Normal(ErrorStack([]))"); }},
    {"TlsErrorSsl",
     [] {
       std::vector<OpenSslError> v;
       v.push_back(entry(kVerifyFailed));
       // The verify result follows the call error as the second element of the tuple, outside the
       // record's own braces.
       return make_failure(TlsError::ssl(SslCallError(SSL_ERROR_SSL, stack_of(std::move(v))),
                                         X509VerifyResult(62)));
     },
     [] {
       return "Ssl(Error { code: ErrorCode(1), cause: Some(Ssl(ErrorStack([" +
              verify_failed_entry() + "]))) }, X509VerifyResult { code: 62, error: " +
              q(X509_verify_cert_error_string(62)) + " })";
     }},
    {"CallAsIoErrorKeepsAnIoCause",
     [] { return make_failure(SslCallError(SSL_ERROR_SYSCALL, IoError::os(104)).into_io_error()); },
     [] { return debug_string(IoError::os(104)); }},
    {"CallAsIoErrorWrapsTheRest",
     [] { return make_failure(SslCallError(SSL_ERROR_ZERO_RETURN).into_io_error()); },
     [] {
       // The code 6 is SSL_ERROR_ZERO_RETURN. It stays visible because the whole call error
       // becomes the payload.
       return std::string(
           "Custom { kind: Other, error: Error { code: ErrorCode(6), cause: None } }");
     }},
};

TEST_F(TlsRecordsTest, Renderings) {
  // The table relies on one code without texts and one with them. If the linked library broke that
  // assumption, every mismatch below would mislead, so the test stops here.
  ASSERT_EQ(ERR_lib_error_string(kNoTexts), nullptr);
  ASSERT_EQ(ERR_reason_error_string(kNoTexts), nullptr);
  ASSERT_NE(ERR_lib_error_string(kVerifyFailed), nullptr);
  for (const RenderCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_string(*c.make()), c.want());
  }
}

TEST_F(TlsRecordsTest, DrainTakesTheQueueInOrder) {
  // The queue belongs to the thread and may still hold entries from earlier work, which would
  // upset the count of two.
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "depth=%d", 0);
  // Must stay directly below the raise, as the line number is worked out from its distance to it.
  const int first_line = __LINE__ - 1;
  ERR_raise(ERR_LIB_USER, 1);
  const int second_line = __LINE__ - 1;
  ErrorStack stack = ErrorStack::drain();
  EXPECT_EQ(ERR_peek_error(), 0u);
  ASSERT_EQ(stack.errors().size(), 2u);
  const OpenSslError& a = stack.errors()[0];
  EXPECT_EQ(a.code(), kVerifyFailed);
  EXPECT_EQ(a.file(), __FILE__);
  EXPECT_EQ(a.line(), static_cast<std::uint32_t>(first_line));
  EXPECT_EQ(a.function(), std::string(OPENSSL_FUNC));
  // The format "depth=%d" with 0 has been expanded by OpenSSL before the entry is drained.
  EXPECT_EQ(a.data(), "depth=0");
  const OpenSslError& b = stack.errors()[1];
  EXPECT_EQ(b.code(), kNoTexts);
  EXPECT_EQ(b.line(), static_cast<std::uint32_t>(second_line));
  // This entry was raised without data, so the missing text flag must give nullopt and not "".
  EXPECT_EQ(b.data(), std::nullopt);
  std::string want =
      "Error { code: " + std::to_string(kVerifyFailed) +
      ", library: " + q(ERR_lib_error_string(kVerifyFailed)) + ", function: " + q(OPENSSL_FUNC) +
      ", reason: " + q(ERR_reason_error_string(kVerifyFailed)) + ", file: " + q(__FILE__) +
      ", line: " + std::to_string(first_line) + ", data: \"depth=0\" }";
  EXPECT_EQ(debug_string(a), want);
  // A second drain finds nothing, which shows that reading the entries also removed them.
  EXPECT_TRUE(ErrorStack::drain().empty());
}

// OpenSSL 3 hands out "" as the function of an entry that records none.
TEST_F(TlsRecordsTest, DrainReadsAnEmptyFunctionAsAbsent) {
  for (const char* function : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(function == nullptr ? "none recorded" : "empty");
    ERR_clear_error();
    // The entry is assembled by hand because ERR_raise would record the enclosing function's name.
    // ERR_new opens it, and the next two calls fill in its origin and its code.
    ERR_new();
    ERR_set_debug("x.c", 7, function);
    ERR_set_error(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, nullptr);
    ErrorStack stack = ErrorStack::drain();
    ASSERT_EQ(stack.errors().size(), 1u);
    EXPECT_EQ(stack.errors()[0].function(), std::nullopt);
    EXPECT_EQ(debug_string(stack.errors()[0]),
              "Error { code: " + std::to_string(kVerifyFailed) +
                  ", library: " + q(ERR_lib_error_string(kVerifyFailed)) + ", reason: " +
                  q(ERR_reason_error_string(kVerifyFailed)) + ", file: \"x.c\", line: 7 }");
  }
}

TEST_F(TlsRecordsTest, Summaries) {
  std::vector<OpenSslError> v;
  v.push_back(entry(kVerifyFailed));
  TlsError e =
      TlsError::ssl(SslCallError(SSL_ERROR_SSL, stack_of(std::move(v))), X509VerifyResult(62));
  char code[16];
  // The same width and case as the summary uses, so the hex digits can be compared as text.
  std::snprintf(code, sizeof code, "%08lX", kVerifyFailed);
  EXPECT_EQ(summary_string(e),
            std::string("error:") + code + ":" + ERR_lib_error_string(kVerifyFailed) + ":f:" +
                ERR_reason_error_string(kVerifyFailed) + ": " + X509_verify_cert_error_string(62));
  // Here the I/O cause supplies the entire summary, and the code 2 does not appear.
  EXPECT_EQ(
      summary_string(SslCallError(SSL_ERROR_WANT_READ, IoError::simple(IoErrorKind::WouldBlock))),
      "operation would block");
}

// ---------------------------------------------------------------------------
// The context.

TEST(TlsContextBuildTest, SettingsAsConfigured) {
  auto built = TlsContext::build();
  ASSERT_TRUE(built.has_value()) << debug_string(built.error());
  SSL_CTX* ctx = built->native();
  const std::uint64_t options = SSL_CTX_get_options(ctx);
  // Compared under a mask, because the library may switch on options of its own by default.
  EXPECT_EQ(options & 0x82020050u, 0x82020050u);
  EXPECT_EQ(options & SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS, 0u);
  EXPECT_EQ(options & SSL_OP_IGNORE_UNEXPECTED_EOF, 0u);
  // The three base flags give 7, and SSL_MODE_RELEASE_BUFFERS adds 0x10.
  EXPECT_EQ(SSL_CTX_get_mode(ctx), 0x17);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
  EXPECT_EQ(SSL_CTX_get_verify_callback(ctx), nullptr);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_VERSION);
  // Zero is how OpenSSL reports that no maximum has been set.
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), 0);

  bool has_tls13 = false;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
  // An empty list would let the loop below pass without checking a single name.
  ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    std::string name = SSL_CIPHER_get_name(c);
    SCOPED_TRACE(name);
    if (name == "TLS_AES_256_GCM_SHA384") has_tls13 = true;
    // These are fragments of OpenSSL's own cipher names: DES-CBC3 marks the triple-DES suites,
    // while ADH and AECDH mark key exchange without authentication.
    for (const char* banned :
         {"NULL", "RC4", "DES-CBC3", "IDEA", "SEED", "PSK", "SRP", "DSS", "MD5", "ADH", "AECDH"}) {
      EXPECT_EQ(name.find(banned), std::string::npos);
    }
  }
  EXPECT_TRUE(has_tls13);
}

TEST(TlsContextBuildTest, CopiesShareOneContext) {
  auto built = TlsContext::build();
  ASSERT_TRUE(built.has_value());
  // The optional lets the test destroy the first holder at a chosen point while the copy lives on.
  std::optional<TlsContext> original(std::move(*built));
  TlsContext copy = *original;
  EXPECT_EQ(copy.native(), original->native());
  original.reset();
  // Still alive through the copy's reference.
  SSL* ssl = SSL_new(copy.native());
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(SSL_get_SSL_CTX(ssl), copy.native());
  SSL_free(ssl);

  // A second build must create its own context, since only copies share one.
  auto other = TlsContext::build();
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->native(), copy.native());
  TlsContext assigned = *other;
  // Assignment gives up the reference to the second context and takes one to the first; the second
  // remains alive through its own holder.
  assigned = copy;
  EXPECT_EQ(assigned.native(), copy.native());
}

}  // namespace
}  // namespace sq::tls
