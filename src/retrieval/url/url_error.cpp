/*
 * Gives a UrlError its two textual forms: the enumerator's name for debug output and a short
 * phrase for readers. Both come from a switch over the kind without a default label, so compilers
 * that warn about unhandled enumerators can point out a new Kind in both places.
 */
#include "base/debug_writer.h"
#include "retrieval/url/url.h"

namespace sq::url {

std::string_view UrlError::name() const {
  switch (kind_) {
    case Kind::EmptyHost:
      return "EmptyHost";
    case Kind::IdnaError:
      return "IdnaError";
    case Kind::InvalidPort:
      return "InvalidPort";
    case Kind::InvalidIpv4Address:
      return "InvalidIpv4Address";
    case Kind::InvalidIpv6Address:
      return "InvalidIpv6Address";
    case Kind::InvalidDomainCharacter:
      return "InvalidDomainCharacter";
    case Kind::RelativeUrlWithoutBase:
      return "RelativeUrlWithoutBase";
    case Kind::RelativeUrlWithCannotBeABaseBase:
      return "RelativeUrlWithCannotBeABaseBase";
    case Kind::Overflow:
      return "Overflow";
  }
  // Reached only by a value outside the enumerators; it keeps the function returning a valid view.
  return "Overflow";
}

// Shares name(), so the two cannot drift apart.
void UrlError::debug(DebugWriter& w) const { w.word(name()); }

// Appends to `out` and keeps what is already there, so a caller can put its own text in front.
void UrlError::summary(std::string& out) const {
  switch (kind_) {
    case Kind::EmptyHost:
      out += "empty host";
      return;
    case Kind::IdnaError:
      out += "invalid international domain name";
      return;
    case Kind::InvalidPort:
      out += "invalid port number";
      return;
    case Kind::InvalidIpv4Address:
      out += "invalid IPv4 address";
      return;
    case Kind::InvalidIpv6Address:
      out += "invalid IPv6 address";
      return;
    case Kind::InvalidDomainCharacter:
      out += "invalid domain character";
      return;
    case Kind::RelativeUrlWithoutBase:
      out += "relative URL without a base";
      return;
    case Kind::RelativeUrlWithCannotBeABaseBase:
      out += "relative URL with a cannot-be-a-base base";
      return;
    case Kind::Overflow:
      out += "URLs more than 4 GB are not supported";
      return;
  }
}

}  // namespace sq::url
