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
}

}  // namespace
}  // namespace replybot
