// url-parse INPUT [BASE]: prints the parsed URL's API components as one JSON
// object, or {"failure":true}.

#include <cstdio>
#include <string>
#include <string_view>

#include "retrieval/url/url_parts.h"

namespace {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under 0x20.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  out += '"';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: url-parse INPUT [BASE]\n", stderr);
    return 2;
  }
  using sq::url::Url;
  // Starts out as a failure so that a BASE that does not parse prints the failure object; the kind
  // itself is not printed.
  std::expected<Url, sq::url::UrlError> parsed =
      std::unexpected(sq::url::UrlError(sq::url::UrlError::Kind::RelativeUrlWithoutBase));
  if (argc == 3) {
    auto base = Url::parse(argv[2]);
    if (base) parsed = Url::parse(argv[1], *base);
  } else {
    parsed = Url::parse(argv[1]);
  }
  std::string out;
  if (!parsed) {
    out = "{\"failure\":true}\n";
  } else {
    sq::url::UrlParts p = sq::url::api_parts(*parsed);
    // The table points into `p`, which must stay alive until the loop is done; its order is the
    // output order.
    const std::pair<const char*, const std::string*> fields[] = {
        {"href", &p.href},         {"protocol", &p.protocol}, {"username", &p.username},
        {"password", &p.password}, {"host", &p.host},         {"hostname", &p.hostname},
        {"port", &p.port},         {"pathname", &p.pathname}, {"search", &p.search},
        {"hash", &p.hash},
    };
    out = "{";
    bool first = true;
    for (const auto& [name, value] : fields) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, name);
      out += ':';
      append_json_string(out, *value);
    }
    out += "}\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  // A URL that fails to parse still exits with 0; only wrong usage gives 2.
  return 0;
}
