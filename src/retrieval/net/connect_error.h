#pragma once
// ConnectError: the failure record of the connect stage. A message and an
// optional cause (an IoError from the connector; any record from elsewhere).
//   debug:   ConnectError("tcp connect error", <cause>)   or   "<message>" alone
//   summary: <message>: <cause summary>                  or   <message>

#include <string>
#include <string_view>

#include "base/failure.h"
#include "base/io_error.h"

namespace sq::net {

inline constexpr std::string_view kSchemeMissing = "invalid URL, scheme is missing";
inline constexpr std::string_view kHostMissing = "invalid URL, host is missing";
inline constexpr std::string_view kDnsError = "dns error";
inline constexpr std::string_view kTcpOpenError = "tcp open error";
inline constexpr std::string_view kTcpSetNonblockingError = "tcp set_nonblocking error";
inline constexpr std::string_view kTcpConnectError = "tcp connect error";

class ConnectError final : public Failure {
 public:
  explicit ConnectError(std::string message) : message_(std::move(message)) {}
  ConnectError(std::string message, FailurePtr cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  ConnectError(std::string message, IoError cause)
      : ConnectError(std::move(message), make_failure(std::move(cause))) {}

  ConnectError(ConnectError&&) noexcept = default;
  ConnectError& operator=(ConnectError&&) noexcept = default;

  const std::string& message() const { return message_; }
  // Null when there is no cause.
  const Failure* cause() const { return cause_.get(); }
  FailurePtr take_cause() { return std::move(cause_); }

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  std::string message_;
  FailurePtr cause_;
};

}  // namespace sq::net
