#pragma once
// An environment of the test's own for the proxy table and the exclusion list:
// the variables given, every other one unset.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "retrieval/client/env_proxy.h"

namespace sq::client::testing {

inline EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace sq::client::testing
