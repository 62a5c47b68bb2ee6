#pragma once
// The message heads that travel between the client and a connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/http1/response_fields.h"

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
  ResponseFields headers;  // names lower-cased, values as received, duplicates in order
};

// The first field named `name` (exact, lower-case comparison), or null.
inline const HeaderField* find_field(const HeaderList& list, std::string_view name) {
  for (const auto& f : list) {
    if (f.name == name) return &f;
  }
  return nullptr;
}
inline std::optional<FieldView> find_field(const ResponseFields& list, std::string_view name) {
  return list.find(name);
}

}  // namespace sq::http1
