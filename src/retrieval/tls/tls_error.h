#pragma once
// The TLS failure records and their renderings:
//   OpenSslError      Error { code: 167772294, library: "SSL routines", function: "...",
//                             reason: "...", file: "...", line: 1, data: "..." }
//   ErrorStack        ErrorStack([<OpenSslError>, ...])
//   X509VerifyResult  X509VerifyResult { code: 62, error: "hostname mismatch" }
//   SslCallError      Error { code: ErrorCode(1), cause: None | Some(Io(<IoError>))
//                                                         | Some(Ssl(<ErrorStack>)) }
//   TlsError          Normal(<ErrorStack>)   or   Ssl(<SslCallError>, <X509VerifyResult>)
// OpenSSL's library, reason and verification texts are looked up when a record
// is rendered, not when it is made.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "base/io_error.h"

namespace sq::tls {

class OpenSslError final : public Failure {
 public:
  OpenSslError(unsigned long code, std::optional<std::string> function, std::string file,
               std::uint32_t line, std::optional<std::string> data)
      : code_(code),
        function_(std::move(function)),
        file_(std::move(file)),
        line_(line),
        data_(std::move(data)) {}

  unsigned long code() const { return code_; }
  const std::optional<std::string>& function() const { return function_; }
  const std::string& file() const { return file_; }
  std::uint32_t line() const { return line_; }
  const std::optional<std::string>& data() const { return data_; }
  // OpenSSL's texts for the code; nullopt where it has none.
  std::optional<std::string> library() const;
  std::optional<std::string> reason() const;

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  unsigned long code_;
  std::optional<std::string> function_;
  std::string file_;
  std::uint32_t line_;
  std::optional<std::string> data_;
};

class ErrorStack final : public Failure {
 public:
  ErrorStack() = default;
  explicit ErrorStack(std::vector<OpenSslError> errors) : errors_(std::move(errors)) {}
  ErrorStack(ErrorStack&&) noexcept = default;
  ErrorStack& operator=(ErrorStack&&) noexcept = default;

  // Empties this thread's OpenSSL error queue into a stack, oldest entry first.
  static ErrorStack drain();

  const std::vector<OpenSslError>& errors() const { return errors_; }
  bool empty() const { return errors_.empty(); }

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  std::vector<OpenSslError> errors_;
};

class X509VerifyResult final : public Failure {
 public:
  explicit X509VerifyResult(std::int32_t code) : code_(code) {}
  std::int32_t code() const { return code_; }
  // X509_verify_cert_error_string(code).
  std::string error_text() const;

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  std::int32_t code_;
};

// A failed OpenSSL call: SSL_get_error's code and what caused it.
class SslCallError final : public Failure {
 public:
  using Cause = std::variant<std::monostate, IoError, ErrorStack>;

  explicit SslCallError(int code, Cause cause = {}) : code_(code), cause_(std::move(cause)) {}
  // Out of line: GCC 12 misreads the inlined variant moves as uninitialised reads.
  SslCallError(SslCallError&&) noexcept;
  SslCallError& operator=(SslCallError&&) noexcept;
  ~SslCallError() override;

  int code() const { return code_; }
  const Cause& cause() const { return cause_; }
  bool has_cause() const { return !std::holds_alternative<std::monostate>(cause_); }
  const IoError* io_error() const { return std::get_if<IoError>(&cause_); }
  const ErrorStack* ssl_error() const { return std::get_if<ErrorStack>(&cause_); }

  // A cause Io yields that IoError; anything else the Custom form, kind Other,
  // with this record as payload.
  IoError into_io_error() &&;

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  int code_;
  Cause cause_;
};

class TlsError final : public Failure {
 public:
  struct Ssl {
    SslCallError error;
    X509VerifyResult verify_result;
  };

  static TlsError normal(ErrorStack stack) { return TlsError(std::move(stack)); }
  static TlsError ssl(SslCallError error, X509VerifyResult verify_result) {
    return TlsError(Ssl{std::move(error), verify_result});
  }
  TlsError(TlsError&&) noexcept;
  TlsError& operator=(TlsError&&) noexcept;
  ~TlsError() override;

  bool is_normal() const { return std::holds_alternative<ErrorStack>(repr_); }
  const ErrorStack* normal_stack() const { return std::get_if<ErrorStack>(&repr_); }
  const Ssl* ssl_failure() const { return std::get_if<Ssl>(&repr_); }

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  using Repr = std::variant<ErrorStack, Ssl>;
  explicit TlsError(ErrorStack s) : repr_(std::move(s)) {}
  explicit TlsError(Ssl s) : repr_(std::move(s)) {}
  Repr repr_;
};

}  // namespace sq::tls
