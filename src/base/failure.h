#pragma once
// The one interface every failure record implements: a one-line debug rendering
// (what the user sees) and a summary form (kept for completeness, never printed).

#include <memory>
#include <string>
#include <string_view>

namespace sq {

class DebugWriter;

class Failure {
 public:
  virtual ~Failure() = default;
  virtual void debug(DebugWriter& w) const = 0;
  virtual void summary(std::string& out) const = 0;
};

// An owned cause. Records are moved, never copied.
using FailurePtr = std::unique_ptr<Failure>;

std::string debug_string(const Failure& f);
std::string summary_string(const Failure& f);

// A failure that is just a text: renders as the quoted text, summarises as the text.
class MessageFailure final : public Failure {
 public:
  explicit MessageFailure(std::string text) : text_(std::move(text)) {}
  void debug(DebugWriter& w) const override;
  void summary(std::string& out) const override { out += text_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

template <class T>
FailurePtr make_failure(T&& record) {
  return std::make_unique<std::remove_cvref_t<T>>(std::forward<T>(record));
}

inline FailurePtr message_failure(std::string text) {
  return std::make_unique<MessageFailure>(std::move(text));
}

}  // namespace sq
