#pragma once
// The special schemes and their default ports.

#include <cstdint>
#include <optional>
#include <string_view>

namespace sq::url {

// The scheme of a URL, as far as the parser and the client tell schemes apart.
enum class SchemeType : std::uint8_t { NotSpecial, Http, Https, Ws, Wss, Ftp, File };

// The port of a scheme's URLs when they name none: 80 for http and ws, 443 for
// https and wss, 21 for ftp; nothing for file and non-special schemes.
inline std::optional<std::uint16_t> default_port(SchemeType type) {
  switch (type) {
    case SchemeType::Http:
    case SchemeType::Ws:
      return 80;
    case SchemeType::Https:
    case SchemeType::Wss:
      return 443;
    case SchemeType::Ftp:
      return 21;
    case SchemeType::NotSpecial:
    case SchemeType::File:
      break;
  }
  return std::nullopt;
}

namespace detail {

// `scheme` is already lower case.
inline SchemeType scheme_type(std::string_view scheme) {
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return SchemeType::Ws;
      break;
    case 3:
      if (scheme == "wss") return SchemeType::Wss;
      if (scheme == "ftp") return SchemeType::Ftp;
      break;
    case 4:
      if (scheme == "http") return SchemeType::Http;
      if (scheme == "file") return SchemeType::File;
      break;
    case 5:
      if (scheme == "https") return SchemeType::Https;
      break;
    default:
      break;
  }
  return SchemeType::NotSpecial;
}

}  // namespace detail
}  // namespace sq::url
