// A few threads of their own for a request's long work (training the risk model, a
// snapshot), so that it never holds one of the runtime's workers, nor the connection's
// strand, while other requests wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace vantorell {

class LongWork {
 public:
  // Up to `threads` threads, started as jobs come; at most `max_jobs` jobs queued or running.
  LongWork(std::size_t threads, std::size_t max_jobs);
  LongWork(const LongWork&) = delete;
  LongWork& operator=(const LongWork&) = delete;
  // stop().
  ~LongWork();

  // Queues `job` to run on one of the threads; false (and `job` is dropped unrun) when
  // max_jobs are already taken or stop() was called. Thread-safe.
  bool submit(std::function<void()> job);

  // Takes no more jobs, and returns once those taken have run. Must not be called from a
  // job.
  void stop();

 private:
  void work();

  // Constant after construction.
  const std::size_t max_threads_;
  const std::size_t max_jobs_;

  std::mutex mutex_;
  std::condition_variable queued_;
  // Guarded by mutex_.
  std::deque<std::function<void()>> queue_;
  std::size_t taken_ = 0;  // queued or running
  std::size_t idle_ = 0;   // threads waiting for a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with what it
// gave; nothing, at once, when the pool took no more work (`work` then never runs). What
// `work` refers to must outlive the pool's stop(), which waits for it.
//
// Pass a named callable, not a lambda written inside the co_await expression: g++ 12
// destroys such a temporary a second time when the coroutine resumes (a double free once
// it holds a string).
template <typename Work>
auto off_the_runtime(LongWork& pool, Work&& work) {
  using Job = std::decay_t<Work>;
  using Result = std::invoke_result_t<Job&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<Result>)>(
      [&pool, work = Job(std::forward<Work>(work))](auto handler) mutable {
        using Handler = decltype(handler);
        // Tracked, so a runtime with nothing else to do keeps running until the answer is in.
        const asio::any_io_executor executor = asio::prefer(
            asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Shared, since the pool's jobs are copyable and the handler is not.
        auto waiting = std::make_shared<Handler>(std::move(handler));
        const bool taken = pool.submit([waiting, executor, work = std::move(work)]() mutable {
          std::optional<Result> result(work());
          asio::post(executor, [waiting, result = std::move(result)]() mutable {
            std::move (*waiting)(std::move(result));
          });
        });
        if (!taken) {
          asio::post(executor,
                     [waiting]() mutable { std::move (*waiting)(std::optional<Result>()); });
        }
      },
      asio::use_awaitable);
}

}  // namespace vantorell
