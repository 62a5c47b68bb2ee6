// Feeds arbitrary bytes to the proxy value parser and to the exclusion list
// parser, checking what any accepted value must look like.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/debug_writer.h"
#include "retrieval/client/env_proxy.h"
#include "retrieval/client/proxy_exclusions.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool base64_text(std::string_view s) {
  if (s.size() % 4 != 0) return false;
  for (char c : s) {
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alpha && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that any read past the end is caught.
  auto buf = std::make_unique<char[]>(size);
  if (size != 0) std::memcpy(buf.get(), data, size);
  const std::string_view raw(buf.get(), size);

  using namespace sq::client;
  if (auto ep = usable_proxy_value(raw)) {
    check(sq::is_valid_utf8(raw));
    check(!ep->authority.empty());
    check(ep->authority.find('@') == std::string::npos);
    if (ep->credentials) {
      check(ep->credentials->starts_with("Basic "));
      check(base64_text(std::string_view(*ep->credentials).substr(6)));
    }
    std::string rendered;
    sq::DebugWriter w(rendered);
    ep->debug(w);
    if (ep->credentials) check(rendered.find(*ep->credentials) == std::string::npos);
  }

  check(trim_unicode_space(raw).size() <= raw.size());
  (void)percent_decode_lossy(raw);
  check(sq::is_valid_utf8(percent_decode_lossy(raw)));

  if (auto ex = ProxyExclusions::parse(raw)) {
    (void)ex->excludes("api.example.test");
    (void)ex->excludes("10.1.2.3");
    (void)ex->excludes("2001:db8::1");
    // A domain entry is never an address, so it always excludes itself.
    for (const auto& d : ex->domains()) check(ex->excludes(d));
  } else {
    check(raw.empty());
  }
  return 0;
}
