// The basic URL parser: one pass over the input that writes the serialization
// directly, component after component, and records where each one starts.
// Every step below that looks back at an earlier component (shortening the
// path, copying parts of the base) works on the tail of the text being built,
// because components are only ever written in serialization order.

#include "base/hex.h"
#include "retrieval/url/host.h"
#include "retrieval/url/percent_encode.h"
#include "retrieval/url/scheme.h"
#include "retrieval/url/url.h"

namespace sq::url {

using detail::append_encoded;

namespace {

// Outside the range of a byte, so the end of input can be tested like any other character.
constexpr int kEof = -1;
// Marks an offset not recorded yet; run() turns it into the Url's own 32-bit values.
constexpr std::size_t kUnset = static_cast<std::size_t>(-1);

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Accepts "C:" and "C|"; only the ':' form counts as normalized.
bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }

// Whether `s` starts with a drive letter followed by nothing or a delimiter.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Tests for "%2e" in either case at `pos`; the caller must make sure that three characters are
// there.
bool iequals_2e(std::string_view s, std::size_t pos) {
  return s[pos] == '%' && s[pos + 1] == '2' && (s[pos + 2] == 'e' || s[pos + 2] == 'E');
}

bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && iequals_2e(s, 0)); }

// The length picks the possible spellings: 2 for "..", 4 for ".%2e" or "%2e.", 6 for "%2e%2e".
// That also keeps iequals_2e() within bounds.
bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && iequals_2e(s, 1)) || (iequals_2e(s, 0) && s[3] == '.');
    case 6:
      return iequals_2e(s, 0) && iequals_2e(s, 3);
    default:
      return false;
  }
}

// The handlers loop inside a state where they can, so one step() may consume a whole component.
enum class State : std::uint8_t {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Leading and trailing C0 controls and spaces go, and so do tabs and newlines
// anywhere; `scratch` holds the result only when something had to be removed
// from the middle.
std::string_view preprocess(std::string_view in, std::string& scratch) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  // Three memchr scans beat one byte loop for the usual clean input.
  const bool dirty = in.find('\t') != std::string_view::npos ||
                     in.find('\n') != std::string_view::npos ||
                     in.find('\r') != std::string_view::npos;
  if (!dirty) return in;
  scratch.reserve(in.size());
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') scratch.push_back(c);
  }
  // The view points into `scratch`, which the caller must keep alive and unchanged while it
  // parses.
  return scratch;
}

}  // namespace

// Parses one input and is then used up, since run() moves the text out. It borrows the input and
// the base, which must both outlive run().
class Parser {
 public:
  Parser(std::string_view input, const Url* base) : base_(base) {
    // Assigned in the body because in_ is declared before scratch_: an initializer for in_ would
    // hand preprocess() a string not yet constructed.
    in_ = preprocess(input, scratch_);
  }

  std::expected<Url, UrlError> run();

 private:
  using Kind = UrlError::Kind;

  // The code point at `i`, or kEof past the end (and, by the unsigned
  // comparison, before the start).
  int at(std::ptrdiff_t i) const {
    return static_cast<std::size_t>(i) < in_.size()
               ? static_cast<unsigned char>(in_[static_cast<std::size_t>(i)])
               : kEof;
  }
  // The input from `i` on, or an empty view past the end, where substr() could throw. `i` must not
  // be negative.
  std::string_view rest(std::ptrdiff_t i) const {
    return i < static_cast<std::ptrdiff_t>(in_.size()) ? in_.substr(static_cast<std::size_t>(i))
                                                       : std::string_view();
  }
  bool special() const { return type_ != SchemeType::NotSpecial; }

  void set_scheme_from_base() {
    href_.assign(base_->href_, 0, base_->scheme_end_ + 1);
    scheme_end_ = base_->scheme_end_;
    type_ = static_cast<SchemeType>(base_->scheme_type_);
  }
  // Copies user information, host and port of the base (the scheme written
  // already is the base's, so the base's offsets apply unchanged).
  void copy_base_authority() {
    const Url& b = *base_;
    if (b.host_kind_ == HostKind::None) {
      // Without a host the three offsets collapse to just behind the ':'. A "/." that guards the
      // base's path is left behind here; run() adds it again if the new path needs it.
      href_.resize(scheme_end_ + 1);
      username_end_ = host_start_ = host_end_ = scheme_end_ + 1;
      return;
    }
    // The prefix up to the path holds "//", credentials, host and port in one piece, so a single
    // copy is enough.
    href_.assign(b.href_, 0, b.path_start_);
    username_end_ = b.username_end_;
    host_start_ = b.host_start_;
    host_end_ = b.host_end_;
    port_ = b.port_;
    host_kind_ = b.host_kind_;
    address_ = b.address_;
  }
  // For file URLs: the base's host, without its user information and port
  // (a file URL has neither).
  void copy_base_host() {
    const Url& b = *base_;
    href_ += "//";
    username_end_ = host_start_ = href_.size();
    href_.append(b.href_, b.host_start_, b.host_end_ - b.host_start_);
    host_end_ = href_.size();
    host_kind_ = b.host_kind_;
    address_ = b.address_;
  }
  void set_empty_host() {
    href_ += "//";
    username_end_ = host_start_ = host_end_ = href_.size();
    // An empty host is still a host: with None, run() would put "/." in front of a path that
    // starts with "//".
    host_kind_ = HostKind::Domain;
  }
  std::string_view base_path() const {
    const Url& b = *base_;
    return std::string_view(b.href_).substr(b.path_start_, b.path().size());
  }
  void copy_base_path() {
    path_start_ = href_.size();
    href_.append(base_path());
  }
  // Copies a present but empty query too, so a lone '?' of the base survives.
  void copy_base_query() {
    if (auto q = base_->query()) {
      query_start_ = href_.size();
      href_ += '?';
      href_.append(*q);
    }
  }
  void begin_query() {
    query_start_ = href_.size();
    href_ += '?';
  }
  void begin_fragment() {
    fragment_start_ = href_.size();
    href_ += '#';
  }
  // Keeps a start that is already set, such as the one of a path copied from the base.
  void ensure_path_start() {
    if (path_start_ == kUnset) path_start_ = href_.size();
  }
  std::string_view path_region() const { return std::string_view(href_).substr(path_start_); }
  // Drops the last segment with its '/': "/a/b" becomes "/a", and "/a/" becomes "/a". An empty
  // path stays as it is.
  void shorten_path() {
    std::string_view path = path_region();
    if (path.empty()) return;
    // In a file URL a path of just "/C:" stays, so ".." cannot climb above the drive.
    if (type_ == SchemeType::File && path.find('/', 1) == std::string_view::npos &&
        is_normalized_drive_letter(path.substr(1))) {
      return;
    }
    href_.resize(path_start_ + path.rfind('/'));
  }

  // Appends the bytes from `i` on that are outside `set` (delimiters such as
  // '#' are in the sets that need them); returns the index of the first byte
  // not copied.
  std::ptrdiff_t append_run(std::ptrdiff_t i, std::uint8_t set) {
    // `i` must lie between 0 and the input's size; at the size nothing is copied and `i` comes
    // back.
    std::size_t j = static_cast<std::size_t>(i);
    while (j < in_.size() && !detail::in_set(static_cast<unsigned char>(in_[j]), set)) ++j;
    href_.append(in_, static_cast<std::size_t>(i), j - static_cast<std::size_t>(i));
    return static_cast<std::ptrdiff_t>(j);
  }

  // Each state handler consumes from `i_` and leaves it on the last code
  // point it used (the loop steps past it), or one before the next code point
  // to look at again. A failure is returned through `error_`.
  bool step();
  bool authority_state();
  bool host_state();
  bool port_state();
  bool file_host_state();
  void path_state();

  std::string_view in_;
  std::string scratch_;
  const Url* base_;
  State state_ = State::SchemeStart;
  // Reaches the input's size at most; handlers may set it to -1 so that the loop's step lands on
  // the first character.
  std::ptrdiff_t i_ = 0;
  Kind error_ = Kind::Overflow;

  std::string href_;
  SchemeType type_ = SchemeType::NotSpecial;
  std::size_t scheme_end_ = 0;
  // These offsets stay size_t while the text grows, and run() narrows them once the length is
  // known to fit.
  std::size_t username_end_ = kUnset;
  std::size_t host_start_ = kUnset;
  std::size_t host_end_ = kUnset;
  std::size_t path_start_ = kUnset;
  std::size_t query_start_ = kUnset;
  std::size_t fragment_start_ = kUnset;
  std::uint32_t port_ = Url::kNoPort;
  HostKind host_kind_ = HostKind::None;
  bool opaque_path_ = false;
  detail::Address address_{};
  // Start of the path segment being written (its '/'), or kUnset.
  std::size_t segment_start_ = kUnset;
};

// Scans to the end of the authority, writing user information whenever an '@' shows that the text
// before it was not the host. Text behind the last '@' is left for host_state().
bool Parser::authority_state() {
  href_ += "//";
  const std::size_t username_start = href_.size();
  bool at_sign_seen = false;
  bool password_token_seen = false;
  std::ptrdiff_t buffer_start = i_;
  const bool is_special_scheme = special();
  for (std::ptrdiff_t j = i_;; ++j) {
    int c = at(j);
    if (c == '@') {
      // An earlier '@' turns out to belong to the user information, so it is written encoded:
      // "a@b@h" gives the user name "a%40b".
      if (at_sign_seen) href_ += "%40";
      at_sign_seen = true;
      for (std::ptrdiff_t k = buffer_start; k < j; ++k) {
        unsigned char ch = static_cast<unsigned char>(in_[k]);
        // Only the first ':' splits name and password; later ones go through the encoder.
        if (ch == ':' && !password_token_seen) {
          password_token_seen = true;
          username_end_ = href_.size();
          href_ += ':';
          continue;
        }
        append_encoded(href_, ch, detail::kUserinfo);
      }
      // What follows may be the host, or more user information if another '@' comes.
      buffer_start = j + 1;
    } else if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special_scheme && c == '\\')) {
      // Credentials with nothing behind the '@' are refused for every scheme, also those that may
      // have an empty host.
      if (at_sign_seen && buffer_start == j) {
        error_ = Kind::EmptyHost;
        return false;
      }
      // Without a ':' the user name takes up everything written so far.
      if (!password_token_seen) {
        username_end_ = href_.size();
      } else if (href_.size() == username_end_ + 1) {
        href_.pop_back();  // an empty password is not written
      }
      // Nothing was written for "@h" or ":@h", so no '@' is written either and the URL counts as
      // having no credentials.
      if (href_.size() > username_start) href_ += '@';
      host_start_ = href_.size();
      // Goes back to just before the host, so host_state() reads it from its first character.
      i_ = buffer_start - 1;
      state_ = State::Host;
      return true;
    }
  }
}

bool Parser::host_state() {
  const bool is_special_scheme = special();
  bool inside_brackets = false;
  std::ptrdiff_t j = i_;
  int c;
  for (;; ++j) {
    c = at(j);
    // Inside brackets a ':' belongs to an IPv6 address: in "[::1]:80" only the last one starts the
    // port.
    if (c == ':' && !inside_brackets) break;
    if (c == kEof || c == '/' || c == '?' || c == '#' || (is_special_scheme && c == '\\')) break;
    if (c == '[') inside_brackets = true;
    if (c == ']') inside_brackets = false;
  }
  std::string_view buffer =
      in_.substr(static_cast<std::size_t>(i_), static_cast<std::size_t>(j - i_));
  if (buffer.empty() && (c == ':' || is_special_scheme)) {
    error_ = Kind::EmptyHost;
    return false;
  }
  // Takes href_ so that the host lands right behind the user information; host_end_ is read off
  // the new length.
  auto kind = detail::parse_host(buffer, is_special_scheme, href_, address_);
  if (!kind) {
    error_ = kind.error();
    return false;
  }
  host_kind_ = *kind;
  host_end_ = href_.size();
  if (c == ':') {
    state_ = State::Port;
    // The ':' is used up here, while the other delimiters are left for the path state to look at
    // again.
    i_ = j;
  } else {
    state_ = State::PathStart;
    i_ = j - 1;
  }
  return true;
}

bool Parser::port_state() {
  std::ptrdiff_t j = i_;
  std::uint32_t value = 0;
  bool too_big = false;
  while (is_digit(at(j))) {
    value = value * 10 + static_cast<std::uint32_t>(at(j) - '0');
    // Clamping to 65536 keeps the value from wrapping on a long digit string: the next round gives
    // at most 655369, which is clamped again.
    if (value > 65535) {
      too_big = true;
      value = 65536;
    }
    ++j;
  }
  int c = at(j);
  if (!(c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\'))) {
    error_ = Kind::InvalidPort;
    return false;
  }
  if (j > i_) {
    if (too_big) {
      error_ = Kind::InvalidPort;
      return false;
    }
    if (std::optional<std::uint16_t>(value) != default_port(type_)) {
      port_ = value;
      href_ += ':';
      href_ += std::to_string(value);
    }
  }
  state_ = State::PathStart;
  i_ = j - 1;
  return true;
}

bool Parser::file_host_state() {
  std::ptrdiff_t j = i_;
  for (;; ++j) {
    int c = at(j);
    if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') break;
  }
  std::string_view buffer =
      in_.substr(static_cast<std::size_t>(i_), static_cast<std::size_t>(j - i_));
  // Set before the branches, so that the delimiter is looked at again whichever state comes next.
  i_ = j - 1;
  if (is_drive_letter(buffer)) {
    // "file://C|/x": the would-be host is the first path segment instead.
    set_empty_host();
    path_start_ = href_.size();
    // The segment is left open for path_state(), which finishes it and turns a '|' into ':'.
    segment_start_ = href_.size();
    href_ += '/';
    href_.append(buffer);
    state_ = State::Path;
    return true;
  }
  if (buffer.empty()) {
    set_empty_host();
    state_ = State::PathStart;
    return true;
  }
  href_ += "//";
  username_end_ = host_start_ = href_.size();
  auto kind = detail::parse_host(buffer, true, href_, address_);
  if (!kind) {
    error_ = kind.error();
    return false;
  }
  host_kind_ = *kind;
  if (std::string_view(href_).substr(host_start_) == "localhost") href_.resize(host_start_);
  host_end_ = href_.size();
  state_ = State::PathStart;
  return true;
}

// Writes the segments straight into href_ and settles dot segments when each one ends. Segments
// keep their leading '/', so undoing one is a cut at segment_start_.
void Parser::path_state() {
  const bool is_special_scheme = special();
  ensure_path_start();
  for (;; ++i_) {
    int c = at(i_);
    if (segment_start_ == kUnset) {
      segment_start_ = href_.size();
      href_ += '/';
    }
    bool slash = c == '/' || (is_special_scheme && c == '\\');
    if (!(slash || c == kEof || c == '?' || c == '#')) {
      // Copy the run of bytes that need no encoding in one go.
      std::size_t j = static_cast<std::size_t>(i_);
      while (j < in_.size()) {
        unsigned char ch = static_cast<unsigned char>(in_[j]);
        // '?' and '#' have to be in kPath for the run to stop at them; slashes are tested here
        // because they end the segment.
        if (detail::in_set(ch, detail::kPath) || ch == '/' || (is_special_scheme && ch == '\\'))
          break;
        ++j;
      }
      if (j > static_cast<std::size_t>(i_)) {
        href_.append(in_, static_cast<std::size_t>(i_), j - static_cast<std::size_t>(i_));
        // One short of the stopping byte, since `continue` still runs the loop's increment.
        i_ = static_cast<std::ptrdiff_t>(j) - 1;
      } else {
        detail::append_percent_byte(href_, static_cast<unsigned char>(c));
      }
      continue;
    }
    std::string_view segment = std::string_view(href_).substr(segment_start_ + 1);
    if (is_double_dot(segment)) {
      // Cuts the ".." first, then the segment before it: "/a/b/.." becomes "/a/b" and then "/a".
      // If no slash follows, a '/' is added, giving "/a/".
      href_.resize(segment_start_);
      shorten_path();
      if (!slash) href_ += '/';
    } else if (is_single_dot(segment)) {
      // Before a slash the whole "/." goes, as the next segment writes its own '/'. At the end of
      // the path the '/' stays: "/a/." becomes "/a/".
      href_.resize(slash ? segment_start_ : segment_start_ + 1);
    } else if (type_ == SchemeType::File && segment_start_ == path_start_ &&
               is_drive_letter(segment)) {
      // Only the first segment of a file path is treated as a drive: "/C|" becomes "/C:", where +
      // 2 skips the '/' and the letter.
      href_[segment_start_ + 2] = ':';
    }
    // After a slash the loop opens a new segment even at the end of the input, which is what keeps
    // the final '/' of "/a/".
    segment_start_ = kUnset;
    if (c == '?') {
      begin_query();
      state_ = State::Query;
      return;
    }
    if (c == '#') {
      begin_fragment();
      state_ = State::Fragment;
      return;
    }
    if (c == kEof) return;
  }
}

// Runs the handler for the current state once. False means that error_ is set and the parse is
// over.
bool Parser::step() {
  int c = at(i_);
  switch (state_) {
    case State::SchemeStart:
      if (is_alpha(c)) {
        state_ = State::Scheme;
      } else {
        state_ = State::NoScheme;
        --i_;
      }
      return true;

    case State::Scheme: {
      std::ptrdiff_t j = i_;
      for (;; ++j) {
        int d = at(j);
        if (!(is_alpha(d) || is_digit(d) || d == '+' || d == '-' || d == '.')) break;
      }
      if (at(j) != ':') {
        state_ = State::NoScheme;
        // Nothing has been written to href_ yet, so "a/b" can be read again from the start as a
        // relative reference.
        i_ = -1;  // start over from the first code point
        return true;
      }
      // Starts at 0 because SchemeStart consumed the first letter without writing it. Lower case
      // is needed for the lookup and the comparison with the base's scheme below.
      for (std::ptrdiff_t k = 0; k < j; ++k) href_.push_back(lower(in_[k]));
      scheme_end_ = href_.size();
      href_ += ':';
      type_ = detail::scheme_type(std::string_view(href_).substr(0, scheme_end_));
      i_ = j;
      if (type_ == SchemeType::File) {
        state_ = State::File;
      } else if (special() && base_ != nullptr &&
                 base_->scheme() == std::string_view(href_).substr(0, scheme_end_)) {
        state_ = State::SpecialRelativeOrAuthority;
      } else if (special()) {
        state_ = State::SpecialAuthoritySlashes;
      } else if (at(j + 1) == '/') {
        state_ = State::PathOrAuthority;
        // Steps over the '/' just seen, so PathOrAuthority looks at the character behind it.
        ++i_;
      } else {
        opaque_path_ = true;
        username_end_ = host_start_ = host_end_ = href_.size();
        path_start_ = href_.size();
        state_ = State::OpaquePath;
      }
      return true;
    }

    case State::NoScheme:
      if (base_ == nullptr) {
        error_ = Kind::RelativeUrlWithoutBase;
        return false;
      }
      if (base_->opaque_path_) {
        // A base with an opaque path has no segments to resolve against, so only a reference that
        // starts with '#' works; it replaces the base's fragment and keeps the query.
        if (c != '#') {
          error_ = Kind::RelativeUrlWithCannotBeABaseBase;
          return false;
        }
        const Url& b = *base_;
        href_.assign(b.href_, 0,
                     b.fragment_start_ == Url::kNone ? b.href_.size() : b.fragment_start_);
        scheme_end_ = b.scheme_end_;
        type_ = static_cast<SchemeType>(b.scheme_type_);
        // The base has no host either, so the offsets collapse behind the ':' as for other URLs
        // without one.
        username_end_ = host_start_ = host_end_ = scheme_end_ + 1;
        path_start_ = b.path_start_;
        query_start_ = b.query_start_ == Url::kNone ? kUnset : b.query_start_;
        opaque_path_ = true;
        begin_fragment();
        state_ = State::Fragment;
        return true;
      }
      set_scheme_from_base();
      state_ = type_ == SchemeType::File ? State::File : State::Relative;
      --i_;
      return true;

    case State::SpecialRelativeOrAuthority:
      if (c == '/' && at(i_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++i_;
      } else {
        state_ = State::Relative;
        --i_;
      }
      return true;

    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        // The '/' already passed is not in href_; path_state() writes it when it opens the first
        // segment.
        username_end_ = host_start_ = host_end_ = href_.size();
        state_ = State::Path;
        --i_;
      }
      return true;

    case State::Relative:
      if (c == '/' || (special() && c == '\\')) {
        state_ = State::RelativeSlash;
        return true;
      }
      // From here the reference decides how much of the base remains: path and query when it is
      // empty or starts with '#', the path for '?', otherwise the path without its last segment.
      copy_base_authority();
      copy_base_path();
      if (c == '?') {
        begin_query();
        state_ = State::Query;
      } else if (c == '#') {
        copy_base_query();
        begin_fragment();
        state_ = State::Fragment;
      } else if (c != kEof) {
        shorten_path();
        state_ = State::Path;
        --i_;
      } else {
        copy_base_query();
      }
      return true;

    case State::RelativeSlash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::SpecialAuthorityIgnoreSlashes;
      } else if (c == '/') {
        state_ = State::Authority;
      } else {
        copy_base_authority();
        path_start_ = href_.size();
        state_ = State::Path;
        --i_;
      }
      return true;

    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(i_ + 1) == '/') {
        ++i_;
      } else {
        --i_;
      }
      return true;

    case State::SpecialAuthorityIgnoreSlashes:
      // The end of input also leads to Authority, where the missing host is then reported.
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --i_;
      }
      return true;

    case State::Authority:
      return authority_state();
    case State::Host:
      return host_state();
    case State::Port:
      return port_state();

    case State::File:
      if (c == '/' || c == '\\') {
        state_ = State::FileSlash;
        return true;
      }
      if (base_ != nullptr && base_->scheme_type_ == static_cast<std::uint8_t>(SchemeType::File)) {
        copy_base_host();
        copy_base_path();
        if (c == '?') {
          begin_query();
          state_ = State::Query;
        } else if (c == '#') {
          copy_base_query();
          begin_fragment();
          state_ = State::Fragment;
        } else if (c != kEof) {
          if (!starts_with_drive_letter(rest(i_))) {
            shorten_path();
          } else {
            href_.resize(path_start_);
          }
          state_ = State::Path;
          --i_;
        } else {
          copy_base_query();
        }
        return true;
      }
      set_empty_host();
      path_start_ = href_.size();
      state_ = State::Path;
      --i_;
      return true;

    case State::FileSlash:
      if (c == '/' || c == '\\') {
        state_ = State::FileHost;
        return true;
      }
      if (base_ != nullptr && base_->scheme_type_ == static_cast<std::uint8_t>(SchemeType::File)) {
        copy_base_host();
        path_start_ = href_.size();
        if (!starts_with_drive_letter(rest(i_))) {
          std::string_view bp = base_path();
          std::size_t end = bp.find('/', 1);
          std::string_view first = bp.substr(0, end);  // "/" + the first segment
          // Size 3 is '/', the letter and ':'. The next segment is then written behind it.
          if (first.size() == 3 && is_normalized_drive_letter(first.substr(1))) href_.append(first);
        }
      } else {
        set_empty_host();
        path_start_ = href_.size();
      }
      state_ = State::Path;
      --i_;
      return true;

    case State::FileHost:
      return file_host_state();

    case State::PathStart:
      ensure_path_start();
      if (special()) {
        state_ = State::Path;
        // A slash is consumed, as path_state() writes its own; other characters, or the end of
        // input, are looked at again there.
        if (c != '/' && c != '\\') --i_;
      } else if (c == '?') {
        begin_query();
        state_ = State::Query;
      } else if (c == '#') {
        begin_fragment();
        state_ = State::Fragment;
      } else if (c != kEof) {
        state_ = State::Path;
        if (c != '/') --i_;
      }
      return true;

    case State::Path:
      path_state();
      return true;

    case State::OpaquePath:
      for (;; ++i_) {
        c = at(i_);
        if (c == '?') {
          begin_query();
          state_ = State::Query;
          return true;
        }
        if (c == '#') {
          begin_fragment();
          state_ = State::Fragment;
          return true;
        }
        if (c == kEof) return true;
        if (c == ' ') {
          // A space right before the query or fragment is encoded, so that
          // dropping those later cannot leave a trailing space behind.
          int next = at(i_ + 1);
          if (next == '?' || next == '#') {
            href_ += "%20";
          } else {
            href_ += ' ';
          }
          continue;
        }
        append_encoded(href_, static_cast<unsigned char>(c), detail::kC0Control);
      }

    case State::Query: {
      // The set depends on the scheme, so the same query text may be encoded differently for
      // special and non-special URLs.
      const std::uint8_t set = special() ? detail::kSpecialQuery : detail::kQuery;
      for (;; ++i_) {
        i_ = append_run(i_, set);
        c = at(i_);
        if (c == kEof) return true;
        if (c == '#') {
          begin_fragment();
          state_ = State::Fragment;
          return true;
        }
        // append_run() stopped on a byte of the set that is not the delimiter, so that byte is
        // encoded and the scan goes on behind it.
        detail::append_percent_byte(href_, static_cast<unsigned char>(c));
      }
    }

    case State::Fragment:
      for (;; ++i_) {
        i_ = append_run(i_, detail::kFragment);
        c = at(i_);
        if (c == kEof) return true;
        detail::append_percent_byte(href_, static_cast<unsigned char>(c));
      }
  }
  return true;
}

std::expected<Url, UrlError> Parser::run() {
  // Offsets are stored in 32 bits; percent-encoding at most triples a byte.
  // Larger texts are refused up front; hosts that IDNA expands further are
  // caught by the check on the result.
  constexpr std::size_t kLimit = std::size_t{UINT32_MAX} - 64;
  const std::size_t base_size = base_ ? base_->href_.size() : 0;
  // Dividing the remaining room by 3 avoids an overflow that in_.size() * 3 could have.
  if (base_size > kLimit || in_.size() > (kLimit - base_size) / 3) {
    return std::unexpected(UrlError(Kind::Overflow));
  }
  href_.reserve(in_.size() + 16 + (base_ ? base_size : 0));
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in_.size());
  for (;;) {
    if (!step()) return std::unexpected(UrlError(error_));
    // Tested after the step, so the end of input is itself presented to a state. A handler that
    // needs another state to see the end leaves i_ below n; one that is done leaves it at n.
    if (i_ >= n) break;
    ++i_;
  }

  // A path that starts with an empty segment would read as an authority when
  // there is no host, so "/." goes in front of it.
  if (host_kind_ == HostKind::None && !opaque_path_ && href_.size() >= path_start_ + 2 &&
      href_[path_start_] == '/' && href_[path_start_ + 1] == '/') {
    href_.insert(path_start_, "/.");
    path_start_ += 2;
    if (query_start_ != kUnset) query_start_ += 2;
    if (fragment_start_ != kUnset) fragment_start_ += 2;
  }
  // The length must stay below UINT32_MAX, because that value is kNone and the narrowed offsets
  // must not collide with it.
  if (href_.size() >= UINT32_MAX) return std::unexpected(UrlError(Kind::Overflow));

  Url url;
  url.href_ = std::move(href_);
  url.scheme_end_ = static_cast<std::uint32_t>(scheme_end_);
  // Used for offsets no state recorded: the position just behind the ':'.
  const std::uint32_t no_host_pos = static_cast<std::uint32_t>(scheme_end_ + 1);
  url.username_end_ =
      username_end_ == kUnset ? no_host_pos : static_cast<std::uint32_t>(username_end_);
  url.host_start_ = host_start_ == kUnset ? no_host_pos : static_cast<std::uint32_t>(host_start_);
  url.host_end_ = host_end_ == kUnset ? url.host_start_ : static_cast<std::uint32_t>(host_end_);
  url.path_start_ = path_start_ == kUnset ? static_cast<std::uint32_t>(url.href_.size())
                                          : static_cast<std::uint32_t>(path_start_);
  url.query_start_ = query_start_ == kUnset ? Url::kNone : static_cast<std::uint32_t>(query_start_);
  url.fragment_start_ =
      fragment_start_ == kUnset ? Url::kNone : static_cast<std::uint32_t>(fragment_start_);
  url.port_ = port_;
  url.host_kind_ = host_kind_;
  url.scheme_type_ = static_cast<std::uint8_t>(type_);
  url.opaque_path_ = opaque_path_;
  url.address_ = address_;
  return url;
}

// With no base, a relative reference fails with RelativeUrlWithoutBase. The result owns its text,
// so `input` need not outlive the call.
std::expected<Url, UrlError> Url::parse(std::string_view input) {
  return Parser(input, nullptr).run();
}

// `base` is read only during the call; an absolute `input` with a different scheme takes nothing
// from it.
std::expected<Url, UrlError> Url::parse(std::string_view input, const Url& base) {
  return Parser(input, &base).run();
}

}  // namespace sq::url
