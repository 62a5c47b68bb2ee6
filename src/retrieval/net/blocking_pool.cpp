#include "retrieval/net/blocking_pool.h"

#include <system_error>

#include "base/thread_placement.h"
#include "base/thread_stack_guard.h"

namespace sq::net {

BlockingPool::BlockingPool(Options options) : options_(options) {}

BlockingPool::~BlockingPool() { shutdown(); }

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return alive_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

void BlockingPool::reap_finished_locked(std::list<std::thread>& out) {
  for (auto it : finished_) out.splice(out.end(), threads_, it);
  finished_.clear();
}

void BlockingPool::submit(Job job) {
  std::list<std::thread> ended;
  std::deque<Job> dropped;
  int refused_code = 0;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      IoError interrupted = IoError::simple(IoErrorKind::Interrupted);
      job(&interrupted);
      return;
    }
    queue_.push_back(std::move(job));
    reap_finished_locked(ended);
    if (idle_ >= queue_.size()) {
      // Enough threads are waiting to take every queued job.
      wake_.notify_one();
    } else if (alive_ < options_.max_threads) {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      // The submitting loop usually waits for this job next: the thread
      // starts on the loop's CPU and runs as soon as the loop waits.
      CpuMask inherited = narrow_to_current_cpu();
      try {
        *self = std::thread([this, self, inherited] {
          ThreadStackGuard stack_guard;
          restore_cpu_mask(inherited);
          worker_main(self);
        });
        ++alive_;
      } catch (const std::system_error& e) {
        threads_.erase(self);
        // With no thread at all the queue would wait forever: give it up,
        // with the reason the thread could not start.
        if (alive_ == 0) {
          dropped.swap(queue_);
          refused_code = e.code().value();
        }
      }
      restore_cpu_mask(inherited);
    }
    // Otherwise the job waits for a busy thread to come back.
  }
  for (auto& t : ended) t.join();
  for (auto& j : dropped) {
    IoError refused = IoError::os(refused_code);
    j(&refused);
  }
}

void BlockingPool::worker_main(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job(nullptr);
      job = nullptr;  // release what it captured outside the lock
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool ready =
        wake_.wait_for(lock, options_.idle_timeout, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!ready) break;  // idle for too long
  }
  --alive_;
  finished_.push_back(self);
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::list<std::thread> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    all.splice(all.end(), threads_);
    wake_.notify_all();
  }
  for (auto& j : dropped) {
    IoError interrupted = IoError::simple(IoErrorKind::Interrupted);
    j(&interrupted);
  }
  for (auto& t : all) t.join();
  std::lock_guard lock(mutex_);
  // Every thread has ended; the iterators it left point into `all`.
  finished_.clear();
}

}  // namespace sq::net
