#pragma once
// FetchError: the failure record of the retrieval (opening the client,
// fetching, collecting and decoding the body), with its cause records TimedOut
// and BadScheme. A single owning pointer to its contents; moved, never copied.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "base/failure.h"
#include "retrieval/url/url.h"

namespace sq::client {

enum class FetchErrorKindTag : std::uint8_t {
  Builder,
  Request,
  Redirect,
  Status,
  Body,
  Decode,
  Upgrade,
};

struct FetchErrorKind {
  FetchErrorKindTag tag;
  std::uint16_t status = 0;  // only for Status

  static constexpr FetchErrorKind builder() { return {FetchErrorKindTag::Builder}; }
  static constexpr FetchErrorKind request() { return {FetchErrorKindTag::Request}; }
  static constexpr FetchErrorKind redirect() { return {FetchErrorKindTag::Redirect}; }
  static constexpr FetchErrorKind status_code(std::uint16_t c) {
    return {FetchErrorKindTag::Status, c};
  }
  static constexpr FetchErrorKind body() { return {FetchErrorKindTag::Body}; }
  static constexpr FetchErrorKind decode() { return {FetchErrorKindTag::Decode}; }
  static constexpr FetchErrorKind upgrade() { return {FetchErrorKindTag::Upgrade}; }
  bool operator==(const FetchErrorKind&) const = default;
};

class FetchError final : public Failure {
 public:
  FetchError(FetchErrorKind kind, FailurePtr source = nullptr,
             std::optional<url::Url> url = std::nullopt);
  FetchError(FetchError&&) noexcept = default;
  FetchError& operator=(FetchError&&) noexcept = default;
  ~FetchError() override;

  FetchErrorKind kind() const { return inner_->kind; }
  const std::optional<url::Url>& url() const { return inner_->url; }
  const Failure* source() const { return inner_->source.get(); }
  void set_url(url::Url u) { inner_->url = std::move(u); }

  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override;

 private:
  struct Inner {
    FetchErrorKind kind;
    std::optional<url::Url> url;
    FailurePtr source;
  };
  std::unique_ptr<Inner> inner_;
};

class TimedOut final : public Failure {
 public:
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override { out += "operation timed out"; }
};

// The schemes the client fetches from: exactly "http" and "https". A request
// or a redirect to any other is refused with BadScheme.
inline bool is_fetchable_scheme(url::SchemeType scheme) {
  return scheme == url::SchemeType::Http || scheme == url::SchemeType::Https;
}

class BadScheme final : public Failure {
 public:
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override { out += "URL scheme is not allowed"; }
};

}  // namespace sq::client
