#include "chattool/post_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace replybot {
namespace {

using namespace std::chrono_literals;

// Runs that finish their work in any order post in the order their turns were taken.
TEST(PostOrderTest, PostsFollowTheOrderOfTurnsWhateverOrderTheRunsFinishIn) {
  const std::vector<std::vector<int>> finishOrders = {{1, 2, 0}, {2, 1, 0}, {0, 1, 2}, {2, 0, 1}};
  for (const auto& finishOrder : finishOrders) {
    PostOrder order;
    std::vector<PostTurn> turns;
    for (int i = 0; i < 3; ++i) turns.push_back(order.take("c"));
    std::mutex mu;
    std::vector<int> posted;
    std::vector<std::thread> runs;
    // Each run starts its post in finishOrder; waiting on its turn puts them back in order.
    for (int run : finishOrder) {
      runs.emplace_back([&, run, turn = std::move(turns[run])]() mutable {
        turn.wait();
        {
          std::lock_guard lock(mu);
          posted.push_back(run);
        }
        turn.done();
      });
      std::this_thread::sleep_for(5ms);  // lets the run reach its wait first, in that order
    }
    for (auto& t : runs) t.join();
    EXPECT_EQ(posted, (std::vector<int>{0, 1, 2}))
        << "finish order " << finishOrder[0] << finishOrder[1] << finishOrder[2];
    EXPECT_EQ(order.conversationsHeld(), 0u) << "every turn passed: nothing left held";
  }
}

TEST(PostOrderTest, ARunThatEndsWithoutPostingLetsTheNextOneGo) {
  PostOrder order;
  PostTurn first = order.take("c");
  PostTurn second = order.take("c");
  PostTurn third = order.take("c");
  auto thirdPosted = std::async(std::launch::async, [&] { third.wait(); });
  second = PostTurn();  // ends before its turn came (its run dropped the message)
  EXPECT_EQ(thirdPosted.wait_for(50ms), std::future_status::timeout)
      << "the first turn is still out";
  first.done();
  EXPECT_EQ(thirdPosted.wait_for(10s), std::future_status::ready);
}

TEST(PostOrderTest, ConversationsNeverWaitForEachOther) {
  PostOrder order;
  PostTurn blocking = order.take("a");
  PostTurn other = order.take("b");
  PostTurn none;  // a turn of no conversation
  auto posted = std::async(std::launch::async, [&] {
    other.wait();
    none.wait();
  });
  EXPECT_EQ(posted.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order.conversationsHeld(), 2u);
  blocking.done();
  other.done();
  EXPECT_EQ(order.conversationsHeld(), 0u);
}

}  // namespace
}  // namespace replybot
