#pragma once
// The execution of one request, with its redirect chain, on the worker's loop.

#include <memory>

#include "retrieval/client/async_client.h"
#include "retrieval/client/fetch_error.h"
#include "retrieval/client/request.h"

namespace sq::client {

// Starts the task that executes `request` and puts the result into `reply`.
// The task is dropped at once when the requester gives up. An exception out
// of the task answers the request too (see execute.cpp). Returns the task's
// hold on the reply, for a worker whose loop fails to answer it.
std::weak_ptr<ReplySlot::Sender> spawn_request(const std::shared_ptr<AsyncClient>& async_client,
                                               Request request, ReplySlot::Sender reply);

}  // namespace sq::client
