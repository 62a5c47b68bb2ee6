// The exclusion list and the proxy choice, against a model written from the
// rules: split at ",", trim each part; a part is a network when it is an
// address, "/" and a prefix of at most two (IPv4) or three (IPv6) digits
// within the family's bits, an address when it is one, else a domain entry
// kept as written. An IP host is excluded by an entry of its family whose
// first `prefix` bits it shares; a name by a domain entry equal to it, equal
// to "." + it, "*", or a suffix of it that starts with "." or follows one.
// The input is "<host>\n<list>"; the hosts tried are that one and a few made
// from every entry. select_proxy must go direct exactly for excluded hosts,
// brackets stripped, and read NO_PROXY before no_proxy.

#include <arpa/inet.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz_support.h"
#include "retrieval/client/env_proxy.h"
#include "retrieval/client/proxy_exclusions.h"

namespace {

using sq::client::ProxyExclusions;

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<Address> address(std::string_view text) {
  const std::string z(text);
  if (z.find('\0') != std::string::npos) return std::nullopt;
  Address a;
  if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) return a;
  a = {};
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

struct ModelEntry {
  bool ip = false;
  Address addr;
  unsigned prefix = 0;
  std::string domain;
};

ModelEntry classify(std::string_view part) {
  ModelEntry e;
  if (const auto slash = part.rfind('/'); slash != std::string_view::npos) {
    const auto a = address(part.substr(0, slash));
    const std::string_view digits = part.substr(slash + 1);
    if (a && !digits.empty() && digits.size() <= (a->v6 ? 3u : 2u) &&
        digits.find_first_not_of("0123456789") == std::string_view::npos &&
        std::stoul(std::string(digits)) <= (a->v6 ? 128u : 32u)) {
      return {true, *a, static_cast<unsigned>(std::stoul(std::string(digits))), {}};
    }
  }
  if (const auto a = address(part)) return {true, *a, a->v6 ? 128u : 32u, {}};
  e.domain = std::string(part);
  return e;
}

bool bit(const std::array<std::uint8_t, 16>& b, unsigned i) {
  return (b[i / 8] >> (7 - i % 8)) & 1;
}

bool model_excludes(const std::vector<ModelEntry>& entries, std::string_view host) {
  if (const auto a = address(host)) {
    for (const auto& e : entries) {
      if (!e.ip || e.addr.v6 != a->v6) continue;
      bool inside = true;
      for (unsigned i = 0; i < e.prefix && inside; ++i)
        inside = bit(e.addr.bytes, i) == bit(a->bytes, i);
      if (inside) return true;
    }
    return false;
  }
  for (const auto& e : entries) {
    if (e.ip) continue;
    const std::string& d = e.domain;
    if (d == host || d == "*") return true;
    if (!d.empty() && d[0] == '.' && std::string_view(d).substr(1) == host) return true;
    if (host.size() >= d.size() && host.substr(host.size() - d.size()) == d) {
      if (!d.empty() && d[0] == '.') return true;
      if (host.size() > d.size() && host[host.size() - d.size() - 1] == '.') return true;
    }
  }
  return false;
}

std::string text_of(const Address& a) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(a.v6 ? AF_INET6 : AF_INET, a.bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sq::fuzz::Choices in(data, size);
  const std::string_view given_host = in.until('\n');
  const sq::fuzz::ExactCopy list(in.rest());
  if (!sq::is_valid_utf8(list.view())) return 0;  // the environment reader skips such lists

  const auto parsed = ProxyExclusions::parse(list.view());
  SQ_FUZZ_CHECK(parsed.has_value() == !list.view().empty());
  if (!parsed) return 0;

  std::vector<ModelEntry> model;
  std::size_t ips = 0;
  std::vector<std::string> domains;
  for (std::string_view rest = list.view();;) {
    const auto comma = rest.find(',');
    ModelEntry e = classify(sq::client::trim_unicode_space(rest.substr(0, comma)));
    if (e.ip) {
      ++ips;
    } else {
      domains.push_back(e.domain);
    }
    model.push_back(std::move(e));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  SQ_FUZZ_CHECK(parsed->ips().size() == ips);
  SQ_FUZZ_CHECK(parsed->domains() == domains);

  std::vector<std::string> hosts = {std::string(given_host)};
  for (const auto& e : model) {
    if (e.ip) {
      hosts.push_back(text_of(e.addr));
      Address flipped = e.addr;
      const unsigned last = (e.addr.v6 ? 128 : 32) - 1;
      flipped.bytes[last / 8] ^= 1;
      hosts.push_back(text_of(flipped));
    } else {
      hosts.push_back(e.domain);
      hosts.push_back("a." + e.domain);
      hosts.push_back("a" + e.domain);
      if (!e.domain.empty()) hosts.push_back(e.domain.substr(1));
    }
  }

  const sq::client::EnvProxyTable table(
      sq::client::ProxyEndpoint{{sq::net::DomainName{"p.test"}, 80, false}, "p.test", {}, {}},
      sq::client::ProxyEndpoint{{sq::net::DomainName{"p.test"}, 80, false}, "p.test", {}, {}});
  for (const std::string& raw : hosts) {
    const sq::fuzz::ExactCopy host(raw);
    const bool excluded = parsed->excludes(host.view());
    SQ_FUZZ_CHECK(excluded == model_excludes(model, host.view()));
    // The connector gives hosts as URLs write them: IPv6 in brackets.
    const bool v6 = address(raw) && address(raw)->v6;
    const std::string uri_host = v6 ? "[" + raw + "]" : raw;
    std::string_view stripped = uri_host;
    if (stripped.starts_with('[')) {
      while (!stripped.empty() && (stripped.front() == '[' || stripped.front() == ']')) {
        stripped.remove_prefix(1);
      }
      while (!stripped.empty() && (stripped.back() == '[' || stripped.back() == ']')) {
        stripped.remove_suffix(1);
      }
    }
    const auto* proxy = sq::client::select_proxy(table, parsed, "https", uri_host);
    SQ_FUZZ_CHECK((proxy == nullptr) == parsed->excludes(stripped));
    if (stripped == raw) SQ_FUZZ_CHECK((proxy == nullptr) == excluded);
    SQ_FUZZ_CHECK(sq::client::select_proxy(table, std::nullopt, "http", uri_host) != nullptr);
  }

  // NO_PROXY first, no_proxy only when NO_PROXY is unset or not valid UTF-8.
  const std::string list_text(list.view());
  const auto from_env = [&](std::optional<std::string> upper, std::optional<std::string> lower) {
    return ProxyExclusions::from_environment(
        [&](std::string_view name) -> std::optional<std::string> {
          return name == "NO_PROXY" ? upper : name == "no_proxy" ? lower : std::nullopt;
        });
  };
  const auto upper = from_env(list_text, "*");
  SQ_FUZZ_CHECK(upper && upper->domains() == parsed->domains() && upper->ips() == parsed->ips());
  const auto lower = from_env(std::string("\xff"), list_text);
  SQ_FUZZ_CHECK(lower && lower->domains() == parsed->domains() && lower->ips() == parsed->ips());
  SQ_FUZZ_CHECK(!from_env(std::string(), list_text).has_value());
  return 0;
}
