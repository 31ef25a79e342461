// An awaitable mutual-exclusion lock for Asio coroutines.
//
// Waiters are suspended tasks, not blocked threads, and are served first come first served.
// The holder may keep the lock across suspension points. Thread-safe: lock and unlock may
// be called from any thread of the runtime.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace vantorell {

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes (through the handler's executor) once the caller holds the lock.
  template <typename CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          auto waiter = std::make_unique<WaiterImpl<decltype(handler)>>(std::move(handler));
          {
            std::lock_guard<std::mutex> guard(state_mutex_);
            if (locked_) {
              waiters_.push_back(std::move(waiter));
              return;
            }
            locked_ = true;
          }
          waiter->grant();
        },
        token);
  }

  bool try_lock() {
    std::lock_guard<std::mutex> guard(state_mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the lock to the longest waiting task, or frees it.
  void unlock() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard<std::mutex> guard(state_mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->grant();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void grant() = 0;
  };

  template <typename Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h)
        : handler(std::move(h)),
          // Keeps the runtime alive while the task waits in our queue.
          work(asio::prefer(asio::get_associated_executor(handler),
                            asio::execution::outstanding_work.tracked)) {}
    void grant() override { asio::post(work, std::move(handler)); }

    Handler handler;
    decltype(asio::prefer(asio::get_associated_executor(std::declval<Handler&>()),
                          asio::execution::outstanding_work.tracked)) work;
  };

  std::mutex state_mutex_;
  // Guarded by state_mutex_.
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// Owns a held AsyncMutex and unlocks it when destroyed.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : mutex_(&m) {}
  AsyncLockGuard(AsyncLockGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&&) = delete;
  ~AsyncLockGuard() {
    if (mutex_) mutex_->unlock();
  }

 private:
  AsyncMutex* mutex_;
};

inline asio::awaitable<AsyncLockGuard> scoped_lock(AsyncMutex& mutex) {
  // A free lock has no waiters to overtake, so taking it at once keeps first come first
  // served, and spares the hand-off through the runtime (a wake-up of another worker thread
  // that cost about a third of a request's time).
  if (!mutex.try_lock()) co_await mutex.async_lock(asio::use_awaitable);
  co_return AsyncLockGuard(mutex);
}

// A value reachable only while its AsyncMutex is held.
template <typename T>
class AsyncLocked {
 public:
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  class Access {
   public:
    Access(AsyncLockGuard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    AsyncLockGuard guard_;
    T* value_;
  };

  // Waits for the lock; the returned Access unlocks when it goes out of scope.
  asio::awaitable<Access> lock() {
    AsyncLockGuard guard = co_await scoped_lock(mutex_);
    co_return Access(std::move(guard), value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;  // guarded by mutex_
};

}  // namespace vantorell
