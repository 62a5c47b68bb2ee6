#include "retrieval/url/url_parts.h"

namespace sq::url {

UrlParts api_parts(const Url& url) {
  UrlParts p;
  p.href = url.href();
  p.protocol.append(url.scheme()).append(":");
  p.username = std::string(url.username());
  p.password = std::string(url.password().value_or(""));
  p.hostname = std::string(url.host_str().value_or(""));
  if (auto port = url.port()) p.port = std::to_string(*port);
  p.host = p.hostname;
  if (url.host_str() && !p.port.empty()) p.host.append(":").append(p.port);
  p.pathname = std::string(url.path());
  if (auto q = url.query(); q && !q->empty()) p.search.append("?").append(*q);
  if (auto f = url.fragment(); f && !f->empty()) p.hash.append("#").append(*f);
  return p;
}

}  // namespace sq::url
