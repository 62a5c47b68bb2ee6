#pragma once
// The message heads that travel between the client and a connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sq::http1 {

enum class Version : std::uint8_t { Http10, Http11 };

struct HeaderField {
  std::string name;  // lower case, as it goes on the wire
  std::string value;
  bool sensitive = false;  // kept out of any rendering
};

using HeaderList = std::vector<HeaderField>;

struct RequestHead {
  std::string method;
  std::string target;  // origin form or absolute form
  HeaderList headers;
};

struct ResponseHead {
  std::uint16_t status = 0;
  Version version = Version::Http11;
  HeaderList headers;  // names lower-cased, values as received, duplicates in order
};

// The first field named `name` (exact, lower-case comparison), or null.
inline const HeaderField* find_field(const HeaderList& list, std::string_view name) {
  for (const auto& f : list) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace sq::http1
