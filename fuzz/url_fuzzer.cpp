// URL parser fuzzer: whatever parses must serialize to a text that parses
// back to the same serialization, alone and resolved against a base, and
// dropping credentials and fragment must keep that true. Inputs are copied
// into heap blocks of exactly their size so that any over-read is caught.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/debug_writer.h"
#include "retrieval/url/url.h"

namespace {

using sq::url::Url;

std::unique_ptr<char[]> exact_copy(std::string_view s) {
  auto buf = std::make_unique<char[]>(s.size() == 0 ? 1 : s.size());
  if (!s.empty()) std::memcpy(buf.get(), s.data(), s.size());
  return buf;
}

void check_round_trip(const Url& url) {
  const std::string& href = url.href();
  auto buf = exact_copy(href);
  auto again = Url::parse(std::string_view(buf.get(), href.size()));
  if (!again || again->href() != href) std::abort();
  if (again->path() != url.path() || again->query() != url.query() ||
      again->fragment() != url.fragment() || again->host_str() != url.host_str() ||
      again->port() != url.port() || again->username() != url.username() ||
      again->password() != url.password() || again->host_kind() != url.host_kind()) {
    std::abort();
  }
  std::string rendering;
  sq::DebugWriter w(rendering);
  url.debug(w);

  Url stripped = url;
  stripped.clear_credentials();
  stripped.clear_fragment();
  if (stripped.username() != "" || stripped.password() || stripped.fragment()) std::abort();
  auto reparsed = Url::parse(stripped.href());
  if (!reparsed || reparsed->href() != stripped.href()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto buf = exact_copy(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view input(buf.get(), size);

  auto url = Url::parse(input);
  if (url) check_round_trip(*url);

  static const Url base = *Url::parse("https://user:pw@api.example:8443/v2/prices/spot?q=1#f");
  auto relative = Url::parse(input, base);
  if (relative) check_round_trip(*relative);

  // The first half as a base for the second: bases of every shape.
  std::string_view first = input.substr(0, size / 2);
  std::string_view second = input.substr(size / 2);
  auto b1 = exact_copy(first);
  auto b2 = exact_copy(second);
  auto own_base = Url::parse(std::string_view(b1.get(), first.size()));
  if (own_base) {
    auto joined = Url::parse(std::string_view(b2.get(), second.size()), *own_base);
    if (joined) check_round_trip(*joined);
  }
  return 0;
}
