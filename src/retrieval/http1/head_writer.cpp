/*
 * Request heads are made in two steps: prepare_request_head() edits the field list in place, then
 * write_request_head() turns it into text without changing or checking it. A caller that wants the
 * body and keep-alive rules applied must run the first before the second, with the same peer
 * version.
 */
#include "retrieval/http1/head_writer.h"

#include <algorithm>

#include "retrieval/http1/body_framing.h"

namespace sq::http1 {

void prepare_request_head(RequestHead& head, Version peer_version) {
  auto& h = head.headers;
  // This program's requests never carry a body: nothing may announce one.
  std::erase_if(h, [](const HeaderField& f) { return f.name == "transfer-encoding"; });

  if (peer_version != Version::Http10) return;
  // Names are compared byte for byte, so they need to be in lower case already.
  bool asks_keep_alive = std::any_of(h.begin(), h.end(), [](const HeaderField& f) {
    return f.name == "connection" && lists_token(f.value, "keep-alive");
  });
  if (asks_keep_alive) return;
  auto first =
      std::find_if(h.begin(), h.end(), [](const HeaderField& f) { return f.name == "connection"; });
  if (first == h.end()) {
    h.push_back(HeaderField{"connection", "keep-alive"});
    return;
  }
  *first = HeaderField{"connection", "keep-alive"};
  h.erase(std::remove_if(first + 1, h.end(),
                         [](const HeaderField& f) { return f.name == "connection"; }),
          h.end());
}

void write_request_head(const RequestHead& head, Version peer_version, std::string& out) {
  // The 12 covers the blank after the method and the 11 bytes of " HTTP/1.1" with its CR LF. Each
  // field adds 4 for ": " and CR LF.
  std::size_t size = head.method.size() + head.target.size() + 12;
  for (const auto& f : head.headers) size += f.name.size() + f.value.size() + 4;
  out.reserve(out.size() + size + 2);
  out += head.method;
  out += ' ';
  out += head.target;
  out += peer_version == Version::Http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";
  for (const auto& f : head.headers) {
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace sq::http1
