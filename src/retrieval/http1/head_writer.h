#pragma once
// Writing a request head: the whole head in one buffer, names as stored.

#include <string>

#include "retrieval/http1/message.h"

namespace sq::http1 {

// Applies the rules for a request without a body (every `transfer-encoding`
// field removed, no `content-length` added) and, towards an HTTP/1.0 peer, makes
// the request ask for keep-alive: unless some `connection` field lists
// "keep-alive", one `connection: keep-alive` field takes the place of the
// first `connection` field (the others go), or is appended.
void prepare_request_head(RequestHead& head, Version peer_version);

// Appends "METHOD SP target SP HTTP/1.x CRLF", each field "name: value CRLF",
// then CRLF. The version text is HTTP/1.0 towards an HTTP/1.0 peer.
void write_request_head(const RequestHead& head, Version peer_version, std::string& out);

}  // namespace sq::http1
