/*
 * Checks that AsyncMutex hands the lock on in order of arrival and that a holder keeps it while
 * suspended. The first test runs its tasks on one thread, which makes the order of arrival
 * certain; the second uses four, so that tasks really compete.
 */
#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <vector>

namespace vantorell {
namespace {

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  ASSERT_TRUE(mutex.try_lock());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      AsyncLockGuard guard = co_await scoped_lock(mutex);
      order.push_back(i);
    }, asio::detached);
  }
  io.poll();  // every task is now queued behind the held lock
  EXPECT_TRUE(order.empty());
  mutex.unlock();
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, HolderKeepsTheLockAcrossSuspension) {
  asio::thread_pool pool(4);
  AsyncLocked<int> counter(0);
  constexpr int kTasks = 200;
  std::atomic<int> done{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> inside{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(pool, [&]() -> asio::awaitable<void> {
      auto value = co_await counter.lock();
      // fetch_add gives the count before this task: anything but 0 means that another holder is
      // inside.
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      // Read now and written after the wait, so an overlap would also lose an update: two tasks
      // that read 7 would both write 8.
      const int before = *value;
      // Suspend while holding the lock: others must wait, not slip in.
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(50));
      co_await timer.async_wait(asio::use_awaitable);
      *value = before + 1;
      // Must precede the release of the lock at the end of the scope, or the next holder could
      // count this one as an overlap.
      inside.fetch_sub(1);
      done.fetch_add(1);
    }, asio::detached);
  }
  pool.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  asio::io_context io;
  int final_value = -1;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { final_value = *co_await counter.lock(); },
                 asio::detached);
  io.run();
  EXPECT_EQ(final_value, kTasks);
}

}  // namespace
}  // namespace vantorell
