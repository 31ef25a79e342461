#include "ui/long_work.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <gtest/gtest.h>

namespace vantorell {
namespace {

// A job that waits until it is let go, so that the pool is seen with its places taken.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(LongWork, TakesNoMoreThanItsJobsAndRunsWhatItTookBeforeStopping) {
  LongWork pool(1, 2);
  Gate gate;
  std::atomic<int> ran = 0;
  const auto job = [&] {
    gate.opened.wait();
    ++ran;
  };
  EXPECT_TRUE(pool.submit(job));
  EXPECT_TRUE(pool.submit(job));   // queued behind the first, on the one thread
  EXPECT_FALSE(pool.submit(job));  // two taken: refused, never run
  gate.open.set_value();
  pool.stop();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(pool.submit(job));  // stopped
  EXPECT_EQ(ran, 2);
}

TEST(LongWork, JobsTakenTogetherRunOnThreadsOfTheirOwn) {
  LongWork pool(2, 4);
  std::promise<void> both;
  std::shared_future<void> met = both.get_future().share();
  std::atomic<int> arrived = 0;
  // Each waits for the other: both end only when they run at once.
  const auto meeting = [&] {
    if (++arrived == 2) both.set_value();
    met.wait_for(std::chrono::seconds(30));
  };
  ASSERT_TRUE(pool.submit(meeting));
  ASSERT_TRUE(pool.submit(meeting));
  EXPECT_EQ(met.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  pool.stop();
}

// The work runs on a pool thread, never the runtime's; the coroutine resumes on its own
// strand with the work's result, and gets nothing (the work unrun) from a pool that is full.
TEST(LongWork, AwaitedWorkResumesOnTheCallersStrand) {
  asio::io_context runtime;
  const auto strand = asio::make_strand(runtime);
  LongWork pool(1, 1);
  const std::thread::id runtime_thread = std::this_thread::get_id();
  std::optional<std::optional<std::string>> got;
  std::optional<std::thread::id> worked_on;
  bool resumed_on_strand = false;
  // Named: a coroutine lambda reaches its captures through the closure, which must outlive it.
  const auto awaiting = [&]() -> asio::awaitable<void> {
    auto work = [&worked_on] {
      worked_on = std::this_thread::get_id();
      return std::string(5000, 'x');
    };
    got = co_await off_the_runtime(pool, std::move(work));
    resumed_on_strand = strand.running_in_this_thread();
  };
  asio::co_spawn(strand, awaiting(), asio::detached);
  runtime.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::string(5000, 'x'));
  ASSERT_TRUE(worked_on.has_value());
  EXPECT_NE(*worked_on, runtime_thread);
  EXPECT_TRUE(resumed_on_strand);

  // A pool of its own, full from the start: the first pool's thread may not yet have given
  // back its place when the awaiting coroutine has resumed.
  LongWork full(1, 1);
  Gate gate;
  ASSERT_TRUE(full.submit([&] { gate.opened.wait(); }));
  bool unrun = true;
  got.reset();
  runtime.restart();
  const auto refused = [&]() -> asio::awaitable<void> {
    auto work = [&unrun] {
      unrun = false;
      return std::string("ran");
    };
    got = co_await off_the_runtime(full, std::move(work));
  };
  asio::co_spawn(strand, refused(), asio::detached);
  runtime.run();
  gate.open.set_value();
  full.stop();
  pool.stop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(unrun);
}

}  // namespace
}  // namespace vantorell
