#pragma once
// The component texts of a Url as the URL Standard's API getters give them
// (protocol with its ':', search with its '?', and so on). Used by the
// url-parse developer tool and the conformance tests.

#include <string>

#include "retrieval/url/url.h"

namespace sq::url {

struct UrlParts {
  std::string href;
  std::string protocol;
  std::string username;
  std::string password;
  std::string host;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;
  std::string hash;
};

UrlParts api_parts(const Url& url);

}  // namespace sq::url
