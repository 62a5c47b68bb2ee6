#include "retrieval/client/execute.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "retrieval/client/env_proxy.h"
#include "retrieval/client/redirect.h"
#include "retrieval/net/event_loop.h"

namespace sq::client {

namespace {

bool has_field(const http1::HeaderList& list, std::string_view name) {
  return http1::find_field(list, name) != nullptr;
}

// Sends one request of the chain from the connection stage on: a connection
// from the pool along `route`, the `host` field, the request target, the
// exchange. A cancellation on a reused connection (the request never left)
// is retried on another connection; on a new connection it is final.
asio::awaitable<std::expected<http1::Response, http1::ExchangeError>> send_once(
    AsyncClient& s, const std::string& method, const url::Url& url, const Route& route,
    const http1::HeaderList& headers) {
  for (;;) {
    auto conn = co_await s.pool->acquire(url, route);
    if (!conn) co_return std::unexpected(http1::ExchangeError::connect(std::move(conn.error())));

    http1::RequestHead head;
    head.method = method;
    head.target = route.absolute_form() ? absolute_form(url) : std::string(url.path_and_query());
    head.headers = headers;
    if (!has_field(head.headers, "host"))
      head.headers.push_back({"host", std::string(url.host_and_port())});

    auto response = co_await conn->driver->send_request(std::move(head));
    if (!response && response.error().tag() == http1::ExchangeErrorKindTag::Canceled &&
        conn->reused) {
      continue;
    }
    if (response) s.pool->watch(url, conn->driver);
    co_return response;
  }
}

asio::awaitable<Reply> execute(std::shared_ptr<AsyncClient> s, Request request) {
  const url::Url& url = request.url;
  if (!is_fetchable_scheme(url.scheme_type())) {
    co_return std::unexpected(
        FetchError(FetchErrorKind::builder(), make_failure(BadScheme{}), url));
  }

  http1::HeaderList headers = std::move(request.headers);
  for (const auto& f : s->default_headers) {
    if (!has_field(headers, f.name)) headers.push_back(f);
  }
  // Each hop's route is decided here, once: whether its connections go
  // through a proxy, and so which request-target form it sends.
  std::expected<Route, net::ConnectError> route = s->connector->route(url);
  // A plain-http request through a plain-HTTP proxy carries that proxy's
  // credentials; later hops of a redirect chain never add them.
  if (route && route->absolute_form() && route->proxy->kind() == ProxyKind::Http &&
      !has_field(headers, "proxy-authorization")) {
    if (auto field = route->proxy->authorization_field()) headers.push_back(std::move(*field));
  }

  RedirectState state{std::move(request.method), url, std::move(headers), {}};
  for (;;) {
    if (!route) {
      auto failure = http1::ExchangeError::connect(make_failure(std::move(route.error())));
      co_return std::unexpected(
          FetchError(FetchErrorKind::request(), make_failure(std::move(failure)), state.url));
    }
    auto response = co_await send_once(*s, state.method, state.url, *route, state.headers);
    if (!response) {
      co_return std::unexpected(FetchError(FetchErrorKind::request(),
                                           make_failure(std::move(response.error())), state.url));
    }
    RedirectOutcome outcome = redirect_step(state, response->head);
    if (std::holds_alternative<RedirectFinal>(outcome)) {
      co_return ResponseParts{std::move(response->head), state.url, std::move(response->body)};
    }
    if (auto* failure = std::get_if<FetchError>(&outcome))
      co_return std::unexpected(std::move(*failure));
    // The redirect's own body is dropped here; its connection returns to the
    // pool if the rest of the body can be read at once.
    route = s->connector->route(state.url);
  }
}

// `signal` is held by the task's frame because its slot is bound to the task:
// it must live as long as the task does.
asio::awaitable<void> run_request(
    std::shared_ptr<AsyncClient> s,
    [[maybe_unused]] std::shared_ptr<asio::cancellation_signal> signal, Request request,
    std::shared_ptr<ReplySlot::Sender> reply) {
  Reply result = co_await execute(s, std::move(request));
  reply->send(std::move(result));
}

}  // namespace

std::weak_ptr<ReplySlot::Sender> spawn_request(const std::shared_ptr<AsyncClient>& async_client,
                                               Request request, ReplySlot::Sender reply) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto sender = std::make_shared<ReplySlot::Sender>(std::move(reply));
  // Once the requester has given up, the execution is dropped at once.
  std::weak_ptr<asio::cancellation_signal> weak_signal = signal;
  auto post = async_client->post_from_outside;
  sender->on_receiver_gone([post, weak_signal] {
    post([weak_signal] {
      if (auto sig = weak_signal.lock()) sig->emit(asio::cancellation_type::terminal);
    });
  });
  // An exception out of the task (Asio throws std::system_error where it
  // cannot build an operation) is the request's failure; anything else ends
  // the worker, reported on its thread.
  auto finished = [sender](std::exception_ptr thrown) {
    if (!thrown) return;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::system_error& e) {
      sender->send(std::unexpected(
          FetchError(FetchErrorKind::request(), make_failure(net::io_error_of(e)))));
    }
  };
  asio::co_spawn(async_client->executor,
                 run_request(async_client, signal, std::move(request), sender),
                 asio::bind_cancellation_slot(signal->slot(), std::move(finished)));
  return sender;
}

}  // namespace sq::client
