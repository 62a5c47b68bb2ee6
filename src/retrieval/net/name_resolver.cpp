/*
 * Turns a host name into socket addresses with a blocking getaddrinfo call, run as a pool job so
 * that the awaiting coroutine does not hold up its own thread. resolve() moves the name into a
 * Lookup, whose call operator runs resolve_blocking() and passes on its addresses or error.
 * Answers are copied out of the getaddrinfo list before it is freed, so the returned list stands
 * on its own.
 */
#include "retrieval/net/name_resolver.h"

#include <gnu/libc-version.h>
#include <netdb.h>
#include <resolv.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace sq::net {
namespace {

// glibc before 2.26 does not notice a changed /etc/resolv.conf by itself.
bool resolver_needs_reload() {
  const char* version = ::gnu_get_libc_version();
  if (version == nullptr) return false;
  std::string_view v(version);
  unsigned major = 0, minor = 0;
  auto dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  auto r1 = std::from_chars(v.data(), v.data() + dot, major);
  if (r1.ec != std::errc() || r1.ptr != v.data() + dot) return false;
  auto rest = v.substr(dot + 1);
  auto r2 = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  if (r2.ec != std::errc() || r2.ptr == rest.data()) return false;
  // "2.17" gives 2 and 17, so true; "2.31" gives false. Text after the minor number is ignored,
  // and a version that cannot be read counts as needing no reload.
  return major < 2 || (major == 2 && minor < 26);
}

}  // namespace

IoResult<AddressList> NameResolver::resolve_blocking(const std::string& host) {
  // A NUL inside the name would silently look up a shorter one.
  if (host.find('\0') != std::string::npos) {
    return std::unexpected(
        IoError::simple_message(IoErrorKind::InvalidInput, "host name contains a NUL byte"));
  }
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  // One socket type keeps getaddrinfo from repeating an address for each type; the zeroed family
  // (AF_UNSPEC) admits both IPv4 and IPv6.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (code != 0) {
    // Taken before any other call can overwrite errno, which is the real cause when the code is
    // EAI_SYSTEM.
    int saved_errno = errno;
    if (resolver_needs_reload()) ::res_init();
    if (code == EAI_SYSTEM) return std::unexpected(IoError::os(saved_errno));
    std::string text = "failed to lookup address information: ";
    text += ::gai_strerror(code);
    return std::unexpected(IoError::custom(IoErrorKind::Uncategorized, std::move(text)));
  }
  AddressList list;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in a;
      std::memcpy(&a, ai->ai_addr, sizeof a);
      a.sin_port = 0;
      list.push_back(SocketAddress::from_v4(a));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 a;
      std::memcpy(&a, ai->ai_addr, sizeof a);
      a.sin6_port = 0;
      list.push_back(SocketAddress::from_v6(a));
    }
  }
  ::freeaddrinfo(result);
  return list;
}

namespace {

struct Lookup {
  std::string host;
  IoResult<AddressList> operator()() const { return NameResolver::resolve_blocking(host); }
};

}  // namespace

asio::awaitable<IoResult<AddressList>> NameResolver::resolve(std::string host) {
  // Named, not a braced temporary in the call: GCC 12 copies such a temporary
  // bytewise into the callee's frame, which breaks a short string inside it.
  Lookup lookup{std::move(host)};
  co_return co_await pool_.run(std::move(lookup));
}

}  // namespace sq::net
