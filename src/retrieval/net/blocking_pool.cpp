#include "retrieval/net/blocking_pool.h"

#include <system_error>
#include <utility>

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
  // A thread that ended before its starter stored its handle is taken later.
  std::erase_if(finished_, [&](std::list<std::thread>::iterator it) {
    if (!it->joinable()) return false;
    out.splice(out.end(), threads_, it);
    return true;
  });
}

void BlockingPool::submit(Job job) {
  std::list<std::thread> ended;
  std::shared_ptr<Job> first;
  std::list<std::thread>::iterator self;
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
      // A new thread, handed the job at the front so that it need not take
      // the lock for it, started below outside the lock.
      first = std::make_shared<Job>(std::move(queue_.front()));
      queue_.pop_front();
      self = threads_.emplace(threads_.end());
      ++alive_;
      ++starting_;
    }
    // Otherwise the job waits for a busy thread to come back.
  }
  for (auto& t : ended) t.join();
  if (first) start_thread(self, std::move(first));
}

void BlockingPool::start_thread(std::list<std::thread>::iterator self, std::shared_ptr<Job> first) {
  // The submitting loop usually waits for this job next: the thread starts
  // on the loop's CPU, runs as soon as the loop waits, and often before its
  // creation has returned here. So the lock is not held meanwhile: the new
  // thread would sleep on it when done and need waking a second time.
  CpuMask inherited = narrow_to_current_cpu();
  std::thread thread;
  int refused_code = 0;
  try {
    thread = std::thread([this, self, inherited, first] {
      ThreadStackGuard stack_guard;
      restore_cpu_mask(inherited);
      worker_main(self, std::move(*first));
    });
  } catch (const std::system_error& e) {
    refused_code = e.code().value();
  }
  restore_cpu_mask(inherited);

  std::deque<Job> dropped;
  bool interrupted = false;
  {
    std::lock_guard lock(mutex_);
    if (thread.joinable()) {
      *self = std::move(thread);
    } else {
      // The job is still here (the thread's copy of `first` went with it).
      threads_.erase(self);
      --alive_;
      queue_.push_front(std::move(*first));
      if (!stopping_ && alive_ > 0) {
        // Another thread takes it: an idle one now, a busy one when it
        // comes back.
        wake_.notify_one();
      } else {
        // Stopping (request_stop() emptied the queue, so this job is all it
        // holds): interrupted. With no thread at all the queue would wait
        // forever: given up, with the reason the thread could not start.
        interrupted = stopping_;
        dropped.swap(queue_);
      }
    }
    if (--starting_ == 0) started_.notify_all();
  }
  for (auto& j : dropped) {
    IoError reason =
        interrupted ? IoError::simple(IoErrorKind::Interrupted) : IoError::os(refused_code);
    j(&reason);
  }
}

void BlockingPool::worker_main(std::list<std::thread>::iterator self, Job first) {
  if (first) {
    first(nullptr);
    first = nullptr;  // release what it captured outside the lock
  }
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

void BlockingPool::request_stop() {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  for (auto& j : dropped) {
    IoError interrupted = IoError::simple(IoErrorKind::Interrupted);
    j(&interrupted);
  }
}

void BlockingPool::shutdown() {
  request_stop();
  std::list<std::thread> all;
  {
    std::unique_lock lock(mutex_);
    // A thread being started on another thread gets its handle first.
    started_.wait(lock, [&] { return starting_ == 0; });
    all.splice(all.end(), threads_);
  }
  for (auto& t : all) t.join();
  std::lock_guard lock(mutex_);
  // Every thread has ended; the iterators it left point into `all`.
  finished_.clear();
}

}  // namespace sq::net
