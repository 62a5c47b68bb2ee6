#pragma once
// Helpers for the tests of every layer: loopback listeners, running a coroutine
// to its end or the loop until it is quiet, counting open descriptors and threads, and running a
// piece of work inside a private network namespace (a forked child) so that nothing leaves the
// machine, or with a hosts file of its own.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "base/debug_writer.h"
#include "retrieval/net/socket.h"

namespace sq::net::testing {

inline std::string as_text(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// "Os { code: N, kind: K, message: "<strerror>" }"
inline std::string os_rendering(int code, std::string_view kind) {
  return "Os { code: " + std::to_string(code) + ", kind: " + std::string(kind) +
         ", message: " + as_text(std::strerror(code)) + " }";
}

// The entries of a /proc listing such as /proc/self/fd or /proc/self/task,
// without "." and "..".
inline std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// The descriptors this process has open.
inline int count_open_fds() {
  return static_cast<int>(count_entries("/proc/self/fd")) - 1;  // the listing's own
}

// The threads of this process.
inline std::size_t count_threads() { return count_entries("/proc/self/task"); }

inline SocketAddress loopback(int family, std::uint16_t port) {
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return SocketAddress::from_v4(a);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  return SocketAddress::from_v6(a);
}

inline SocketAddress v4_address(const char* text, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a.sin_addr);
  a.sin_port = htons(port);
  return SocketAddress::from_v4(a);
}

inline SocketAddress peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return SocketAddress::from_v4(*reinterpret_cast<sockaddr_in*>(&ss));
  if (ss.ss_family == AF_INET6) {
    return SocketAddress::from_v6(*reinterpret_cast<sockaddr_in6*>(&ss));
  }
  return SocketAddress();
}

// A listening socket on the loopback address of `family`. With `full` its
// accept queue is filled up, so that further connection attempts are never
// answered (the SYNs are dropped) until the listener closes.
class Listener {
 public:
  explicit Listener(int family, std::uint16_t port = 0, bool full = false) {
    socket_.reset(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto address = loopback(family, port);
    if (::bind(socket_.fd(), address.data(), address.size()) != 0 ||
        ::listen(socket_.fd(), full ? 0 : 16) != 0) {
      socket_.reset();
      return;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&ss), &len);
    address_ = family == AF_INET ? SocketAddress::from_v4(*reinterpret_cast<sockaddr_in*>(&ss))
                                 : SocketAddress::from_v6(*reinterpret_cast<sockaddr_in6*>(&ss));
    if (full) {
      // One connection fills a backlog of 0; a second one makes sure.
      for (int i = 0; i < 2; ++i) {
        Socket c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        (void)::connect(c.fd(), address_.data(), address_.size());
        fillers_[i] = std::move(c);
      }
      ::usleep(20'000);
    }
  }
  bool ok() const { return socket_.valid(); }
  const SocketAddress& address() const { return address_; }
  std::uint16_t port() const { return address_.port(); }
  // A connection waits to be accepted.
  bool has_pending() const {
    pollfd p{socket_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  Socket accept() { return Socket(::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC)); }
  void close() { socket_.reset(); }

 private:
  Socket socket_;
  SocketAddress address_;
  Socket fillers_[2];
};

// A port on which nothing listens now (bound once, then released).
inline std::uint16_t unused_port(int family) {
  Listener l(family);
  return l.port();
}

// Runs `a` on `io` until it completes; rethrows what it threw.
template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    error = e;
    out.emplace(std::move(v));
  });
  io.restart();
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Runs what is ready on the loop, poll after poll, until three polls in a row
// find nothing: what is left waits for something from outside (a timer, a
// peer, another thread). Returns how many handlers ran.
inline std::size_t run_until_quiet(asio::io_context& io) {
  std::size_t ran = 0;
  for (int quiet = 0; quiet < 3;) {
    io.restart();
    const std::size_t n = io.poll();
    ran += n;
    quiet = n == 0 ? quiet + 1 : 0;
  }
  return ran;
}

// Runs `body` in a forked child and returns what it returned. A result that
// starts with '\x01' is a reason why the child could not do its work: it
// comes back as nullopt, with the reason (after the mark) in `skip_reason`.
inline std::optional<std::string> in_forked_child(const std::function<std::string()>& body,
                                                  std::string& skip_reason) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    skip_reason = "pipe failed";
    return std::nullopt;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = body();
    for (std::size_t off = 0; off < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!out.empty() && out[0] == '\x01') {
    skip_reason = out.substr(1);
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child ended abnormally, status " + std::to_string(status);
  }
  return out;
}

// Runs `body` in a forked child inside a new network namespace with only the
// loopback interface (brought up). Returns what the body returned, or nullopt
// with `skip_reason` set when a private namespace is not available here.
inline std::optional<std::string> in_private_netns(const std::function<std::string()>& body,
                                                   std::string& skip_reason) {
  if (::geteuid() != 0) {
    skip_reason = "needs root for a private network namespace";
    return std::nullopt;
  }
  return in_forked_child(
      [&]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) {
          return "\x01unshare(CLONE_NEWNET) failed: " + std::string(std::strerror(errno));
        }
        int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ::ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        ::ioctl(s, SIOCSIFFLAGS, &ifr);
        ::close(s);
        return body();
      },
      skip_reason);
}

namespace detail {

inline bool write_file(const char* path, std::string_view text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Enters a mount namespace of its own: directly as root, else inside a new
// user namespace in which this user is root. Empty on success, else why not.
inline std::string enter_private_mounts() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0)
      return "unshare(CLONE_NEWNS): " + std::string(std::strerror(errno));
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return "unshare(CLONE_NEWUSER | CLONE_NEWNS): " + std::string(std::strerror(errno));
    }
    if (!write_file("/proc/self/setgroups", "deny") ||
        !write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      return "mapping this user into its user namespace failed";
    }
  }
  // Otherwise the bind mount below would reach the parent's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return "making / private failed: " + std::string(std::strerror(errno));
  }
  return {};
}

}  // namespace detail

// Runs `body` in a forked child that sees `hosts` as the contents of
// /etc/hosts (a bind mount in a mount namespace of its own). Returns what the
// body returned, or nullopt with `skip_reason` set when that is not possible
// here.
inline std::optional<std::string> with_hosts_file(const std::string& hosts,
                                                  const std::function<std::string()>& body,
                                                  std::string& skip_reason) {
  return in_forked_child(
      [&]() -> std::string {
        std::string why = detail::enter_private_mounts();
        if (!why.empty()) return "\x01" + why;
        char path[] = "/tmp/sq-hosts-XXXXXX";
        int fd = ::mkstemp(path);
        if (fd < 0) return "\x01mkstemp failed: " + std::string(std::strerror(errno));
        bool written =
            ::write(fd, hosts.data(), hosts.size()) == static_cast<ssize_t>(hosts.size());
        ::close(fd);
        char target[PATH_MAX];
        bool mounted = written && ::realpath("/etc/hosts", target) != nullptr &&
                       ::mount(path, target, nullptr, MS_BIND, nullptr) == 0;
        const int mount_errno = errno;
        ::unlink(path);
        if (!mounted) {
          return "\x01bind-mounting a hosts file failed: " +
                 std::string(std::strerror(mount_errno));
        }
        return body();
      },
      skip_reason);
}

// From now on socket(family, ...) fails with EAFNOSUPPORT in this process and
// the threads it starts later, as on a kernel built without that family. It
// cannot be undone: call it in a forked child only (in_private_netns bodies).
inline bool deny_socket_family(int family) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low half of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(family), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace sq::net::testing
