#pragma once
// RunFailure: what the run returns when it fails, an owning handle to exactly
// one failure record (a FetchError, a ParseFloatError or an AmountOutOfRange in
// this program).

#include <cassert>
#include <concepts>
#include <expected>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/failure.h"

namespace sq::app {

class RunFailure final : public Failure {
 public:
  template <class Record>
    requires std::derived_from<std::remove_cvref_t<Record>, Failure> &&
             (!std::same_as<std::remove_cvref_t<Record>, RunFailure>)
  RunFailure(Record&& record)  // NOLINT(google-explicit-constructor): a record is a failure
      : record_(make_failure(std::forward<Record>(record))) {}
  explicit RunFailure(FailurePtr record) : record_(std::move(record)) { assert(record_); }
  // Whichever record a stage's variant of failures holds.
  template <class... Records>
    requires(std::derived_from<Records, Failure> && ...)
  RunFailure(std::variant<Records...>&& records)  // NOLINT(google-explicit-constructor)
      : record_(
            std::visit([](auto&& r) { return make_failure(std::move(r)); }, std::move(records))) {}

  RunFailure(RunFailure&&) noexcept = default;
  RunFailure& operator=(RunFailure&&) noexcept = default;

  const Failure& record() const { return *record_; }

  // The held record's own renderings.
  void debug(DebugWriter& w) const override { record_->debug(w); }
  void summary(std::string& out) const override { record_->summary(out); }

 private:
  FailurePtr record_;
};

using RunResult = std::expected<void, RunFailure>;

}  // namespace sq::app
