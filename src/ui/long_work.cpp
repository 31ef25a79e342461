#include "ui/long_work.h"

#include <system_error>

namespace vantorell {

LongWork::LongWork(std::size_t threads, std::size_t max_jobs)
    : max_threads_(threads), max_jobs_(max_jobs) {}

LongWork::~LongWork() { stop(); }

bool LongWork::submit(std::function<void()> job) {
  const std::scoped_lock lock(mutex_);
  if (stopping_ || taken_ >= max_jobs_) return false;
  queue_.push_back(std::move(job));
  ++taken_;
  if (idle_ == 0 && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // No thread to run it: refused, unless a running one will come to it.
      if (threads_.empty()) {
        queue_.pop_back();
        --taken_;
        return false;
      }
    }
  } else {
    queued_.notify_one();
  }
  return true;
}

void LongWork::stop() {
  std::vector<std::thread> threads;
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
  }
  queued_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

void LongWork::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    queued_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    // A stopping pool still runs what it took: each job's caller waits for its answer.
    if (queue_.empty()) return;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    // Let go of what the job held before it counts as done.
    job = nullptr;
    lock.lock();
    --taken_;
  }
}

}  // namespace vantorell
