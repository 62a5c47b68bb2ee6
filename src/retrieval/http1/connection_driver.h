#pragma once
// ConnectionDriver: drives one HTTP/1.1 connection over a connected Transport.
// It runs as a coroutine task on the worker's single-threaded event loop and
// serves requests strictly one after another.
//
// Everything here except the BodyStream is used on the loop thread only.
//
// Lifecycle:
//   start()          spawns the task; the connection is ready at once.
//   send_request()   writes the head, reads the response head (skipping
//                    informational responses) and answers with the head and a
//                    BodyStream, or an ExchangeError. The connection is not
//                    ready while the request is in flight or its body is still
//                    being read; it becomes ready again after the body's end
//                    if the response lets the connection be kept alive,
//                    otherwise it closes.
//   on_settled()     tells the pool when the connection is ready again or closed.
//   idle             bytes arriving on an idle connection close it with
//                    UnexpectedMessage; a peer close while idle closes quietly.
//   release          when the last shared_ptr to the driver goes, an idle
//                    connection closes; one still carrying an exchange finishes
//                    it (its body keeps streaming) and closes afterwards.
//   loop teardown    destroying the io_context destroys the task and with it
//                    the Transport; a BodyStream still polled afterwards
//                    answers Failed(ExchangeError(Body, "connection error")).
//
// send_request answers Canceled (the request was never written, so the caller
// may retry it on another connection) when:
//   - the connection was not ready at the moment of the call: cause the text
//     "connection was not ready";
//   - the connection failed before the queued request was started (e.g. bytes
//     arrived while idle): cause the connection's failure, an ExchangeError;
//   - the connection's task ended (peer closed while idle) before taking it:
//     cause the text "connection closed".
// If the awaiting coroutine is cancelled (Asio cancellation) the exchange is
// abandoned and the connection is closed.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>

#include "retrieval/http1/body_stream.h"
#include "retrieval/http1/exchange_error.h"
#include "retrieval/http1/message.h"
#include "retrieval/net/post_from_outside.h"
#include "retrieval/net/transport.h"

namespace sq::http1 {

struct Response {
  ResponseHead head;
  BodyStream body;
};

class ConnectionDriver {
 public:
  // The connection as the handle and the task both see it (reading state, the
  // handed-over exchange, settle callbacks); no Asio I/O object lives in it.
  struct ConnectionState;

  // A connection that starts idle: while no request is in flight its task
  // reads, so a peer that closes or sends bytes is noticed, and a request
  // handed over after that is answered Canceled (see above).
  // `from_outside` is the loop's one way in from other threads: the body's
  // consumer wakes the task through it.
  static std::shared_ptr<ConnectionDriver> start(asio::any_io_executor executor,
                                                 net::TransportPtr transport,
                                                 net::PostFromOutside from_outside);

  // A connection opened for a request that the caller sends at once. Its task
  // reads nothing before that request has been written, so whatever the peer
  // does right after the handshake (a TLS alert, a close, a reset) is that
  // request's own failure: ExchangeError(Io, ...) or IncompleteMessage, the
  // same whenever it arrives. (Had the task read first, the same failure would
  // cancel the request with the failure as its cause, or close the connection
  // before the request came, depending on timing; and on a new connection a
  // cancellation is final.) A reset or alert that makes the head's write fail
  // is reported as the read meets it, so it gives the same record too.
  static std::shared_ptr<ConnectionDriver> start_for_request(asio::any_io_executor executor,
                                                             net::TransportPtr transport,
                                                             net::PostFromOutside from_outside);

  ConnectionDriver(const ConnectionDriver&) = delete;
  ConnectionDriver& operator=(const ConnectionDriver&) = delete;
  ~ConnectionDriver();

  // Must be awaited on the driver's loop. The head's headers are written as
  // given (names as stored), after the bodiless-request and HTTP/1.0 rules.
  asio::awaitable<std::expected<Response, ExchangeError>> send_request(RequestHead head);

  // No request in flight, no body pending, and the connection may take another.
  bool ready() const;
  // The connection can carry no further request.
  bool closed() const;
  // The body's consumer has let it go and the task's one attempt to read the
  // rest off from what has arrived is still to run: the connection becomes
  // ready or closed within a turn or two of the loop, without waiting for the
  // peer.
  bool settling() const;

  // Calls `callback(ready)` once, on the loop, when the connection next becomes
  // ready or closed; posted at once if it already is either. Not called if the
  // loop is torn down first.
  void on_settled(std::function<void(bool ready)> callback);

  explicit ConnectionDriver(std::shared_ptr<ConnectionState> state);  // use start()

 private:
  static std::shared_ptr<ConnectionDriver> start(asio::any_io_executor executor,
                                                 net::TransportPtr transport,
                                                 net::PostFromOutside from_outside,
                                                 bool first_request_at_once);

  std::shared_ptr<ConnectionState> state_;
};

}  // namespace sq::http1
