#pragma once
// The request record handed to the worker, and what comes back.

#include <expected>
#include <string>

#include "retrieval/client/fetch_error.h"
#include "retrieval/client/oneshot.h"
#include "retrieval/http1/connection_driver.h"
#include "retrieval/http1/message.h"
#include "retrieval/url/url.h"

namespace sq::client {

struct Request {
  std::string method;
  url::Url url;
  http1::HeaderList headers;
};

// A final response head with its body, as the worker delivers it.
struct ResponseParts {
  http1::ResponseHead head;
  url::Url url;  // after redirects
  http1::BodyStream body;
};

using Reply = std::expected<ResponseParts, FetchError>;
using ReplySlot = OneShot<Reply>;

}  // namespace sq::client
