/*
 * Renders a ConnectError for debugging and as a summary; each form hands the cause its own output
 * target, so nested causes unfold recursively.
 */
#include "retrieval/net/connect_error.h"

#include "base/debug_writer.h"

namespace sq::net {

void ConnectError::debug(DebugWriter& w) const {
  if (!cause_) {
    w.text(message_);
    return;
  }
  w.begin_tuple("ConnectError");
  w.element();
  w.text(message_);
  w.element();
  cause_->debug(w);
  w.end();
}

void ConnectError::summary(std::string& out) const {
  out += message_;
  if (cause_) {
    out += ": ";
    cause_->summary(out);
  }
}

}  // namespace sq::net
