#include "retrieval/net/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/detail/epoll_reactor.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>

namespace sq::net {

namespace {

static_assert(std::is_same_v<asio::detail::reactor, asio::detail::epoll_reactor>,
              "the loop's wait is checked on the epoll reactor");

// Thrown out of the reactor when its wait failed; run() turns it into the IoError.
struct WaitFailed {
  int code;
};

// Asio's epoll reactor, with the outcome of its wait looked at. Asio ignores a
// failed epoll_wait and calls it again at once: the loop would spin for ever.
// The reactor's run makes no other call that sets errno than epoll_wait (and
// timerfd_settime after a timer event, whose failure breaks the timers just as
// surely), so errno after it tells whether the wait failed.
class CheckedReactor final : public asio::detail::epoll_reactor {
 public:
  explicit CheckedReactor(asio::execution_context& ctx) : epoll_reactor(ctx) {}

  void run(long usec, asio::detail::op_queue<asio::detail::scheduler_operation>& ops) override {
    errno = 0;
    epoll_reactor::run(usec, ops);
    const int code = errno;
    if (code != 0 && code != EINTR) throw WaitFailed{code};
  }
};

// One bump of the counter; false (with errno) when the write failed. A
// saturated counter (EAGAIN) is already a pending wake-up.
bool bump(int fd) {
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(fd, &one, sizeof one) == sizeof one) return true;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

void drain_counter(int fd) {
  std::uint64_t value = 0;
  while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct EventLoop::State {
  asio::io_context io{1};
  int wake_fd = -1;  // owned by `wake`
  std::optional<asio::posix::stream_descriptor> wake;
  std::optional<asio::steady_timer> sweep;
  std::optional<int> wake_failure;  // the wait on the eventfd itself failed

  std::mutex mu;
  std::deque<std::function<void()>> queue;
  bool closed = false;

  void run_queued() {
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mu);
      batch.swap(queue);
    }
    for (auto& fn : batch) fn();
  }

  void arm_wake() {
    wake->async_wait(asio::posix::descriptor_base::wait_read, [this](std::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        wake_failure = ec.value();
        io.stop();
        return;
      }
      drain_counter(wake_fd);
      run_queued();
      arm_wake();
    });
  }

  void arm_sweep() {
    sweep->expires_after(kInboxSweep);
    sweep->async_wait([this](std::error_code ec) {
      if (ec) return;
      run_queued();
      arm_sweep();
    });
  }
};

std::expected<std::unique_ptr<EventLoop>, IoError> EventLoop::open() {
  try {
    auto state = std::make_unique<State>();
    // Asio would build its reactor at the first timer or descriptor; here it
    // is built now, so that its failure is this function's.
    asio::add_service<asio::detail::epoll_reactor>(state->io, new CheckedReactor(state->io));

    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    state->wake.emplace(state->io);
    std::error_code ec;
    state->wake->assign(fd, ec);
    if (ec) {
      ::close(fd);
      return std::unexpected(IoError::os(ec.value()));
    }
    state->wake_fd = fd;
    state->sweep.emplace(state->io);

    // The loop is whole when a due timer fires and a bump of the eventfd (as
    // another thread makes it) is seen, both without blocking.
    bool timer_fired = false;
    bool woken = false;
    asio::steady_timer probe(state->io);
    probe.expires_at(std::chrono::steady_clock::now());
    probe.async_wait([&](std::error_code e) { timer_fired = !e; });
    state->wake->async_wait(asio::posix::descriptor_base::wait_read,
                            [&](std::error_code e) { woken = !e; });
    if (!bump(fd)) return std::unexpected(IoError::last_os_error());
    for (int round = 0; round < 3 && !(timer_fired && woken); ++round) {
      state->io.restart();
      state->io.poll();
    }
    if (!timer_fired || !woken) {
      probe.cancel();
      state->wake->cancel();
      state->io.restart();
      state->io.poll();
      return std::unexpected(IoError::simple_message(
          IoErrorKind::Other, !timer_fired ? "a due timer did not fire on the event loop"
                                           : "a wake-up did not reach the event loop"));
    }
    drain_counter(fd);
    state->io.restart();
    state->arm_wake();
    state->arm_sweep();
    return std::unique_ptr<EventLoop>(new EventLoop(std::move(state)));
  } catch (const WaitFailed& failed) {
    return std::unexpected(IoError::os(failed.code));
  } catch (const std::system_error& e) {
    return std::unexpected(io_error_of(e));
  }
}

EventLoop::EventLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

EventLoop::~EventLoop() {
  close();
  // The descriptor and the timer go before the io_context they belong to.
  state_->sweep.reset();
  state_->wake.reset();
}

asio::io_context& EventLoop::context() { return state_->io; }
asio::any_io_executor EventLoop::executor() { return state_->io.get_executor(); }

bool EventLoop::post(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  if (state_->closed) return false;
  state_->queue.push_back(std::move(fn));
  // Under the lock: the eventfd is closed only once `closed` is set. A failed
  // write leaves the function queued for the next sweep.
  (void)bump(state_->wake_fd);
  return true;
}

std::expected<void, IoError> EventLoop::run() {
  try {
    state_->io.run();
  } catch (const WaitFailed& failed) {
    return std::unexpected(IoError::os(failed.code));
  }
  if (state_->wake_failure) return std::unexpected(IoError::os(*state_->wake_failure));
  return {};
}

void EventLoop::stop() { state_->io.stop(); }

void EventLoop::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    dropped.swap(state_->queue);
  }
}

IoError io_error_of(const std::system_error& e) {
  const std::error_category& category = e.code().category();
  if (category == asio::error::get_system_category() || category == std::system_category() ||
      category == std::generic_category()) {
    return IoError::os(e.code().value());
  }
  return IoError::custom(IoErrorKind::Other, std::string(e.what()));
}

}  // namespace sq::net
