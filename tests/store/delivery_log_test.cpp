// The answers remembered for retried deliveries: bounded in count and in bytes.
#include "store/delivery_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace vantorell {
namespace {

TEST(DeliveryLog, ForgetsTheOldestBeyondItsCapacity) {
  DeliveryLog log;
  int scored = 0;
  const auto answer = [&](const std::string& id) {
    return log.answer_once(id, [&] { return "answer " + std::to_string(++scored); });
  };
  for (std::size_t i = 0; i <= DeliveryLog::kCapacity; ++i) answer("id-" + std::to_string(i));
  EXPECT_EQ(scored, 1001);
  EXPECT_EQ(log.size(), DeliveryLog::kCapacity);
  // id-1 is still remembered with its own answer; id-0 was pushed out and is scored anew.
  EXPECT_EQ(answer("id-1"), "answer 2");
  EXPECT_EQ(answer("id-1000"), "answer 1001");
  EXPECT_EQ(scored, 1001);
  EXPECT_EQ(answer("id-0"), "answer 1002");
  // Scoring id-0 again pushed out the oldest remaining, id-1.
  EXPECT_EQ(answer("id-1"), "answer 1003");
  EXPECT_EQ(log.size(), DeliveryLog::kCapacity);
}

TEST(DeliveryLog, CopiesArrivingTogetherAreScoredOnce) {
  DeliveryLog log;
  std::atomic<int> scored{0};
  std::atomic<bool> go{false};
  std::vector<std::string> answers(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = log.answer_once("same", [&] {
        ++scored;
        // Widens the window in which a second copy could slip past the look-up.
        std::this_thread::yield();
        return std::string("first");
      });
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(scored, 1);
  for (const std::string& a : answers) EXPECT_EQ(a, "first");
}

TEST(DeliveryLog, ForgetsTheOldestBeyondItsBytes) {
  // Room for three answers of 100 bytes with their 4-byte ids, not four.
  DeliveryLog log(1000, 350);
  int scored = 0;
  const auto answer = [&](const std::string& id, std::size_t size) {
    return log.answer_once(id, [&] {
      ++scored;
      return std::string(size, 'a');
    });
  };
  for (const char* id : {"id-0", "id-1", "id-2"}) answer(id, 100);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(log.bytes(), 312u);
  answer("id-3", 100);
  EXPECT_EQ(log.size(), 3u);
  EXPECT_LE(log.bytes(), 350u);
  answer("id-1", 100);  // still remembered
  EXPECT_EQ(scored, 4);
  answer("id-0", 100);  // forgotten first, scored anew
  EXPECT_EQ(scored, 5);

  // An answer beyond the bound on its own is given but never held.
  EXPECT_EQ(answer("huge", 1000).size(), 1000u);
  EXPECT_LE(log.bytes(), 350u);
  answer("huge", 1000);
  EXPECT_EQ(scored, 7);
}

}  // namespace
}  // namespace vantorell
