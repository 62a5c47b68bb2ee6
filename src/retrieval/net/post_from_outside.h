#pragma once
// PostFromOutside: the one way for another thread (the body consumer on the
// main thread, a requester that gave up) to hand work to the event loop. It
// runs `fn` on the loop later, or answers false, dropping `fn`, once the loop
// is being torn down and takes nothing more. Whoever runs the loop decides how
// that is guarded (the worker checks, under its queue's lock, that the loop
// is still there) and sets it once, before any other thread can use it.
//
// Copies share the one function set: a copy taken before the set (by a
// component built before the loop is ready) calls what is set later. Until
// then a call answers false.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace sq::net {

class PostFromOutside {
 public:
  using Post = std::function<bool(std::function<void()>)>;

  PostFromOutside() : post_(std::make_shared<Post>()) {}

  // Sets the function every copy calls.
  PostFromOutside& operator=(Post post) {
    *post_ = std::move(post);
    return *this;
  }

  bool operator()(std::function<void()> fn) const { return *post_ && (*post_)(std::move(fn)); }

  // Posts to `executor` unguarded: for a loop that outlives every thread
  // that may post to it (tests).
  static PostFromOutside unguarded(asio::any_io_executor executor);

 private:
  std::shared_ptr<Post> post_;
};

}  // namespace sq::net
