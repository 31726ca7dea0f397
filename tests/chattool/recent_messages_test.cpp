#include "chattool/recent_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace replybot {
namespace {

using Clock = RecentMessages::Clock;

TEST(RecentMessagesTest, EachMessageIsClaimedOnceWithinItsTime) {
  RecentMessages recent;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(recent.claim("c1", 7, t0));
  EXPECT_FALSE(recent.claim("c1", 7, t0 + std::chrono::minutes(14))) << "the same message";
  EXPECT_TRUE(recent.claim("c2", 7, t0)) << "the same id in another conversation";
  EXPECT_TRUE(recent.claim("c1", 8, t0));
  // An id whose digits run on from the conversation's must not be taken for another pair.
  EXPECT_TRUE(recent.claim("c1", 78, t0));
  EXPECT_TRUE(recent.claim("c17", 8, t0));
  EXPECT_TRUE(recent.claim("c1", 7, t0 + RecentMessages::kRememberFor))
      << "forgotten once its time is over";
  EXPECT_EQ(recent.size(), 1u) << "the others were forgotten with it";
}

TEST(RecentMessagesTest, AtItsBoundTheOldestIsForgotten) {
  RecentMessages recent;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  for (std::uint64_t id = 0; id < RecentMessages::kMaxRemembered; ++id) {
    ASSERT_TRUE(recent.claim("c", id, t0));
  }
  EXPECT_TRUE(recent.claim("c", RecentMessages::kMaxRemembered, t0));
  EXPECT_EQ(recent.size(), RecentMessages::kMaxRemembered);
  EXPECT_TRUE(recent.claim("c", 0, t0)) << "the oldest made room";
  EXPECT_FALSE(recent.claim("c", RecentMessages::kMaxRemembered - 1, t0));
  // Forgetting moves entries within the table: every one still held is still found, and
  // every one forgotten is gone.
  for (std::uint64_t id = 2; id < RecentMessages::kMaxRemembered; id += 997) {
    EXPECT_FALSE(recent.claim("c", id, t0)) << id;
  }
  EXPECT_TRUE(recent.claim("c", 1, t0)) << "forgotten when 0 came back";
}

TEST(RecentMessagesTest, ClaimsOverManyTimesTheBoundStayExact) {
  // Many conversations, each message claimed twice in a row and once more after it has
  // surely been forgotten: the table's moves must never lose or invent an entry.
  RecentMessages recent;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  for (std::uint64_t n = 0; n < 5 * RecentMessages::kMaxRemembered; ++n) {
    const std::string conv = "conv" + std::to_string(n % 613);
    ASSERT_TRUE(recent.claim(conv, n, now)) << n;
    ASSERT_FALSE(recent.claim(conv, n, now)) << n;
    if (n >= RecentMessages::kMaxRemembered) {
      const std::uint64_t old = n - RecentMessages::kMaxRemembered;
      ASSERT_FALSE(recent.claim("conv" + std::to_string((old + 1) % 613), old + 1, now))
          << "still held: " << old + 1;
    }
    now += std::chrono::microseconds(10);
  }
  EXPECT_EQ(recent.size(), RecentMessages::kMaxRemembered);
}

}  // namespace
}  // namespace replybot
