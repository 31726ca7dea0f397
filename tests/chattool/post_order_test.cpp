// The post order's turns awaited by runs on the event loop.
#include "chattool/post_order.h"
#include "support/loop_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace replybot {
namespace {

using testing::newLoop;
using testing::turnUntil;

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

// A run that works for `work`, then waits for its turn and "posts" `run`. The turn is moved
// into a local: a parameter would pass only when the Task goes, not when the run returns.
Task postAfter(EventLoop& loop, Clock::duration work, PostTurn given, std::vector<int>& posted,
               int run) {
  PostTurn turn = std::move(given);
  co_await loop.sleep(work);
  co_await turn;
  posted.push_back(run);
}

TEST(PostOrderTest, PostsFollowTheOrderOfTurnsWhateverOrderTheRunsFinishIn) {
  const std::vector<std::vector<int>> finishOrders = {{1, 2, 0}, {2, 1, 0}, {0, 1, 2}, {2, 0, 1}};
  for (const auto& finishOrder : finishOrders) {
    const std::string name = "finish order " + std::to_string(finishOrder[0]) +
                             std::to_string(finishOrder[1]) + std::to_string(finishOrder[2]);
    auto loop = newLoop();
    PostOrder order(*loop);
    std::vector<int> posted;
    std::vector<Task> runs;
    std::vector<Clock::duration> work(3);
    for (int i = 0; i < 3; ++i) work[static_cast<std::size_t>(finishOrder[i])] = (i + 1) * 5ms;
    for (int run = 0; run < 3; ++run) {
      runs.push_back(postAfter(*loop, work[run], order.take("c"), posted, run));
    }
    ASSERT_TRUE(turnUntil(*loop, [&] { return posted.size() == 3; })) << name;
    EXPECT_EQ(posted, (std::vector<int>{0, 1, 2})) << name;
    EXPECT_EQ(order.conversationsHeld(), 0u) << name << ": every turn passed, nothing held";
    EXPECT_EQ(loop->timersArmed(), 0u) << name;
    EXPECT_EQ(loop->deferredScheduled(), 0u) << name;
  }
}

// A turn that has come, or of no conversation, does not suspend the run at all; another
// conversation's turns never wait for this one's.
TEST(PostOrderTest, ATurnThatHasComeDoesNotWait) {
  auto loop = newLoop();
  PostOrder order(*loop);
  std::vector<int> posted;
  PostTurn blocking = order.take("a");
  Task other = postAfter(*loop, 0ms, order.take("b"), posted, 1);
  Task none = postAfter(*loop, 0ms, PostTurn(), posted, 2);
  EXPECT_EQ(posted, (std::vector<int>{1, 2})) << "both posted before the loop turned";
  EXPECT_EQ(order.conversationsHeld(), 1u);
  blocking.done();
  EXPECT_EQ(order.conversationsHeld(), 0u);
}

// Turns that end without posting, before their turn came, and a run destroyed while it waits
// (before or after its turn came, its resumption still due) all let the later runs post.
TEST(PostOrderTest, TurnsEndedWithoutPostingLetTheNextOnesGo) {
  auto loop = newLoop();
  PostOrder order(*loop);
  std::vector<int> posted;
  PostTurn first = order.take("c");
  PostTurn second = order.take("c");  // its run drops the message
  Task third = postAfter(*loop, 0ms, order.take("c"), posted, 3);
  Task fourth = postAfter(*loop, 0ms, order.take("c"), posted, 4);
  Task fifth = postAfter(*loop, 0ms, order.take("c"), posted, 5);
  EXPECT_EQ(loop->timersArmed() + loop->deferredScheduled(), 0u)
      << "three runs wait with nothing on the loop";

  second = PostTurn();
  EXPECT_TRUE(loop->turn(5ms).ok());
  EXPECT_TRUE(posted.empty()) << "the first turn is still out";

  fourth = Task();  // destroyed while it waits, its turn not yet come
  first.done();     // the third's turn comes: it is resumed by the loop, not here
  EXPECT_TRUE(posted.empty());
  third = Task();  // destroyed after its turn came, before the loop resumed it
  EXPECT_EQ(loop->deferredScheduled(), 1u) << "the fifth run's resumption alone";
  ASSERT_TRUE(turnUntil(*loop, [&] { return fifth.done(); }));
  EXPECT_EQ(posted, (std::vector<int>{5}));
  EXPECT_EQ(order.conversationsHeld(), 0u);
  EXPECT_EQ(loop->timersArmed() + loop->deferredScheduled(), 0u);
  EXPECT_EQ(loop->registrations(), 1u);  // the wake-up descriptor alone
}

}  // namespace
}  // namespace replybot
