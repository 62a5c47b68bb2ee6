/*
 * Turns OpenSSL failures into owned records and renders them in two forms, a structured debug text
 * and a short summary. Drain copies the thread's error queue into an ErrorStack, which can then
 * become the cause of an SslCallError or the whole of a TlsError. Rendering passes down the same
 * nesting, each record writing its own part to the shared writer or string. Texts that belong to a
 * numeric code are fetched from OpenSSL at that moment, so those lookups initialise the library
 * first.
 */
#include "retrieval/tls/tls_error.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>

#include "base/debug_writer.h"
#include "retrieval/tls/tls_context.h"

namespace sq::tls {
namespace {

std::optional<std::string> text_or_none(const char* s) {
  // Constructing a std::string from null is undefined, so a code without a text has to be caught
  // here.
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

}  // namespace

// The texts are registered by OpenSSL's initialisation, which a record made
// before any context build (or a test) may precede.
std::optional<std::string> OpenSslError::library() const {
  init_openssl();
  return text_or_none(ERR_lib_error_string(code_));
}

std::optional<std::string> OpenSslError::reason() const {
  init_openssl();
  return text_or_none(ERR_reason_error_string(code_));
}

void OpenSslError::debug(DebugWriter& w) const {
  w.begin_struct("Error");
  w.field("code");
  w.integer(code_);
  // Absent optional fields are left out altogether instead of being shown as none; a bare entry
  // reads Error { code: ..., file: "a.c", line: 3 }.
  if (auto lib = library()) {
    w.field("library");
    w.text(*lib);
  }
  if (function_) {
    w.field("function");
    w.text(*function_);
  }
  if (auto why = reason()) {
    w.field("reason");
    w.text(*why);
  }
  w.field("file");
  w.text(file_);
  w.field("line");
  w.integer(line_);
  if (data_) {
    w.field("data");
    w.text(*data_);
  }
  w.end();
}

// The layout of OpenSSL's own one-line form: error:<hex code>:<library>:<function>:<reason>.
void OpenSslError::summary(std::string& out) const {
  // A 64-bit code needs at most 16 hex digits plus the terminator. The code 167772294 prints as
  // 0A000086.
  char code[24];
  std::snprintf(code, sizeof code, "%08lX", code_);
  out += "error:";
  out += code;
  out += ':';
  // The colons are written even when a part is missing, so the library, function and reason keep
  // their positions.
  if (auto lib = library()) out += *lib;
  out += ':';
  if (function_) out += *function_;
  out += ':';
  if (auto why = reason()) out += *why;
  if (data_) {
    out += ':';
    out += *data_;
  }
}

ErrorStack ErrorStack::drain() {
  std::vector<OpenSslError> errors;
  for (;;) {
    const char* file = nullptr;
    int line = 0;
    const char* function = nullptr;
    const char* data = nullptr;
    int flags = 0;
    // Removes the oldest entry and returns 0 once the queue is empty. The pointers refer to memory
    // OpenSSL owns, hence the copies into strings below.
    unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags);
    if (code == 0) break;
    std::optional<std::string> func;
    if (function != nullptr && *function != '\0') func.emplace(function);
    std::optional<std::string> text;
    // The data counts as text only when the flag says so; an entry raised without data yields
    // nullopt, not an empty string.
    if ((flags & ERR_TXT_STRING) != 0 && data != nullptr) text.emplace(data);
    errors.emplace_back(code, std::move(func), file != nullptr ? file : "",
                        static_cast<std::uint32_t>(line), std::move(text));
  }
  return ErrorStack(std::move(errors));
}

void ErrorStack::debug(DebugWriter& w) const {
  w.begin_tuple("ErrorStack");
  w.element();
  w.begin_list();
  for (const auto& e : errors_) {
    w.element();
    e.debug(w);
  }
  // Closes the list, and the next call closes the tuple around it; an empty stack gives
  // ErrorStack([]).
  w.end();
  w.end();
}

void ErrorStack::summary(std::string& out) const {
  bool first = true;
  for (const auto& e : errors_) {
    if (!first) out += ", ";
    first = false;
    e.summary(out);
  }
}

std::string X509VerifyResult::error_text() const {
  init_openssl();
  const char* s = X509_verify_cert_error_string(code_);
  return s != nullptr ? std::string(s) : std::string();
}

void X509VerifyResult::debug(DebugWriter& w) const {
  w.begin_struct("X509VerifyResult");
  w.field("code");
  w.integer(code_);
  w.field("error");
  w.text(error_text());
  w.end();
}

void X509VerifyResult::summary(std::string& out) const { out += error_text(); }

SslCallError::SslCallError(SslCallError&&) noexcept = default;
SslCallError& SslCallError::operator=(SslCallError&&) noexcept = default;
SslCallError::~SslCallError() = default;

TlsError::TlsError(TlsError&&) noexcept = default;
TlsError& TlsError::operator=(TlsError&&) noexcept = default;
TlsError::~TlsError() = default;

IoError SslCallError::into_io_error() && {
  // The I/O error is moved out alone and the SSL code is dropped. Otherwise the whole record moves
  // into the payload, so the code survives there.
  if (auto* io = std::get_if<IoError>(&cause_)) return std::move(*io);
  return IoError::custom(IoErrorKind::Other, make_failure(std::move(*this)));
}

void SslCallError::debug(DebugWriter& w) const {
  w.begin_struct("Error");
  w.field("code");
  w.begin_tuple("ErrorCode");
  w.element();
  w.integer(code_);
  w.end();
  w.field("cause");
  if (auto* io = io_error()) {
    // The cause is wrapped twice, as in Some(Io(...)), so each branch needs two matching ends.
    w.begin_some();
    w.begin_tuple("Io");
    w.element();
    io->debug(w);
    w.end();
    w.end();
  } else if (auto* stack = ssl_error()) {
    w.begin_some();
    w.begin_tuple("Ssl");
    w.element();
    stack->debug(w);
    w.end();
    w.end();
  } else {
    w.none();
  }
  w.end();
}

void SslCallError::summary(std::string& out) const {
  // A recorded cause outranks the code, which is consulted only when there is none. Without a
  // cause, code 6 reads as closed by the peer, 5 as an unexpected end of file, and 1 as "unknown
  // error code 1".
  if (auto* io = io_error()) {
    io->summary(out);
  } else if (auto* stack = ssl_error()) {
    stack->summary(out);
  } else if (code_ == SSL_ERROR_ZERO_RETURN) {
    out += "the SSL session was closed by the peer";
  } else if (code_ == SSL_ERROR_SYSCALL) {
    out += "unexpected end of file";
  } else {
    out += "unknown error code ";
    out += std::to_string(code_);
  }
}

void TlsError::debug(DebugWriter& w) const {
  if (auto* stack = normal_stack()) {
    w.begin_tuple("Normal");
    w.element();
    stack->debug(w);
    w.end();
    return;
  }
  // The variant has just two alternatives, so once the stack is ruled out this get finds the Ssl
  // one.
  const Ssl& s = std::get<Ssl>(repr_);
  w.begin_tuple("Ssl");
  w.element();
  s.error.debug(w);
  w.element();
  s.verify_result.debug(w);
  w.end();
}

void TlsError::summary(std::string& out) const {
  if (auto* stack = normal_stack()) {
    stack->summary(out);
    return;
  }
  const Ssl& s = std::get<Ssl>(repr_);
  s.error.summary(out);
  // The verification text is added only when it explains something: code 62 appends ": hostname
  // mismatch", while X509_V_OK appends nothing.
  if (s.verify_result.code() != X509_V_OK) {
    out += ": ";
    s.verify_result.summary(out);
  }
}

}  // namespace sq::tls
