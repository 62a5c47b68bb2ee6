/*
 * Answers questions about a parsed URL by slicing its serialization at the stored offsets, without
 * parsing again. The offsets run in text order (scheme, user name, host, port, path, query,
 * fragment), so a component ends where the next present one begins. The two functions that cut
 * text out must keep the offsets in step with href_, or later getters would slice in the wrong
 * place. Returned views point into href_ and do not survive a change to the Url or its end.
 */
#include "retrieval/url/url.h"

#include "base/debug_writer.h"
#include "retrieval/url/ip_address.h"
#include "retrieval/url/scheme.h"

namespace sq::url {

namespace {

// Picks the end of a component: the next one's start, or `fallback` when that one is absent.
std::uint32_t end_or(std::uint32_t pos, std::uint32_t fallback) {
  return pos == Url::kNone ? fallback : pos;
}

}  // namespace

std::string_view Url::scheme() const { return std::string_view(href_).substr(0, scheme_end_); }

// True when no '/' follows the "scheme:", including when nothing follows it.
bool Url::cannot_be_a_base() const {
  return href_.size() <= scheme_end_ + 1 || href_[scheme_end_ + 1] != '/';
}

std::string_view Url::username() const {
  if (host_kind_ == HostKind::None) return {};
  const std::uint32_t start = scheme_end_ + 3;
  return std::string_view(href_).substr(start, username_end_ - start);
}

std::optional<std::string_view> Url::password() const {
  if (host_kind_ == HostKind::None || host_start_ <= username_end_ + 1 ||
      href_[username_end_] != ':') {
    return std::nullopt;
  }
  // Between the ':' and the '@'.
  return std::string_view(href_).substr(username_end_ + 1, host_start_ - username_end_ - 2);
}

std::optional<std::string_view> Url::host_str() const {
  if (host_kind_ == HostKind::None) return std::nullopt;
  return std::string_view(href_).substr(host_start_, host_end_ - host_start_);
}

std::optional<std::uint16_t> Url::port() const {
  if (port_ == kNoPort) return std::nullopt;
  return static_cast<std::uint16_t>(port_);
}

std::string_view Url::host_and_port() const {
  if (host_kind_ == HostKind::None) return {};
  // The port, when there is one, sits between the host and the path.
  return std::string_view(href_).substr(host_start_, path_start_ - host_start_);
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port_ != kNoPort) return static_cast<std::uint16_t>(port_);
  return default_port(scheme_type());
}

bool Url::is_special() const { return scheme_type() != SchemeType::NotSpecial; }

std::string_view Url::path() const {
  const auto size = static_cast<std::uint32_t>(href_.size());
  // The path ends at the query if there is one, else at the fragment, else at the end of the text.
  const std::uint32_t end = end_or(query_start_, end_or(fragment_start_, size));
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

// A bare '?' gives an empty view, which is distinct from nullopt for no query.
std::optional<std::string_view> Url::query() const {
  if (query_start_ == kNone) return std::nullopt;
  const auto size = static_cast<std::uint32_t>(href_.size());
  const std::uint32_t end = end_or(fragment_start_, size);
  return std::string_view(href_).substr(query_start_ + 1, end - query_start_ - 1);
}

std::optional<std::string_view> Url::fragment() const {
  if (fragment_start_ == kNone) return std::nullopt;
  return std::string_view(href_).substr(fragment_start_ + 1);
}

std::string_view Url::path_and_query() const {
  const auto size = static_cast<std::uint32_t>(href_.size());
  const std::uint32_t end = end_or(fragment_start_, size);
  return std::string_view(href_).substr(path_start_, end - path_start_);
}

std::array<std::uint8_t, 4> Url::ipv4() const {
  return {address_[0], address_[1], address_[2], address_[3]};
}

std::array<std::uint8_t, 16> Url::ipv6() const { return address_; }

void Url::clear_credentials() {
  if (host_kind_ == HostKind::None) return;
  const std::uint32_t start = scheme_end_ + 3;
  const std::uint32_t removed = host_start_ - start;
  if (removed == 0) return;
  href_.erase(start, removed);
  username_end_ = start;
  host_start_ -= removed;
  host_end_ -= removed;
  path_start_ -= removed;
  if (query_start_ != kNone) query_start_ -= removed;
  if (fragment_start_ != kNone) fragment_start_ -= removed;
}

// The fragment is the last component, so cutting the tail leaves the other offsets valid.
void Url::clear_fragment() {
  if (fragment_start_ == kNone) return;
  href_.resize(fragment_start_);
  fragment_start_ = kNone;
}

void Url::debug(DebugWriter& w) const {
  w.begin_struct("Url");
  w.field("scheme");
  w.text(scheme());
  w.field("cannot_be_a_base");
  w.boolean(cannot_be_a_base());
  w.field("username");
  w.text(username());
  w.field("password");
  w.optional_text(password());
  w.field("host");
  if (host_kind_ == HostKind::None) {
    w.none();
  } else {
    w.begin_some();
    std::string address;
    switch (host_kind_) {
      case HostKind::Ipv4:
        w.begin_tuple("Ipv4");
        w.element();
        detail::append_ipv4(address, address_);
        w.word(address);
        break;
      case HostKind::Ipv6:
        w.begin_tuple("Ipv6");
        w.element();
        detail::append_ipv6_display(address, address_);
        w.word(address);
        break;
      // Opaque and empty hosts land here too; host_str() has a value because None was handled
      // above.
      default:
        w.begin_tuple("Domain");
        w.element();
        w.text(*host_str());
        break;
    }
    // One end for the tuple, one for the surrounding Some.
    w.end();
    w.end();
  }
  w.field("port");
  if (auto p = port()) {
    w.begin_some();
    w.integer(*p);
    w.end();
  } else {
    w.none();
  }
  w.field("path");
  w.text(path());
  w.field("query");
  w.optional_text(query());
  w.field("fragment");
  w.optional_text(fragment());
  w.end();
}

}  // namespace sq::url
