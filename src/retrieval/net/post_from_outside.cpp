/*
 * Builds a poster that queues each function with asio::post and answers true without checking the
 * loop.
 */
#include "retrieval/net/post_from_outside.h"

#include <asio/post.hpp>

namespace sq::net {

PostFromOutside PostFromOutside::unguarded(asio::any_io_executor executor) {
  PostFromOutside p;
  p = [executor](std::function<void()> fn) {
    asio::post(executor, std::move(fn));
    return true;
  };
  return p;
}

}  // namespace sq::net
