// The messages handed out lately, so that each is handed out once: the listen stream and a
// catch-up after a listener start may both deliver the same message, and it must be answered
// once.
//
// A message is remembered for kRememberFor from the time it was first claimed. That covers
// every double delivery: a catch-up only picks up messages sent within that time. At most
// kMaxRemembered are held (a few MB at worst); past that the oldest is forgotten early, which
// at worst answers a message twice, never leaves one unanswered. Used by the one dispatch
// thread alone: no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace replybot {

class RecentMessages {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kRememberFor{15};
  static constexpr std::size_t kMaxRemembered = 20000;

  // True the first time (conversation, id) is claimed within kRememberFor, false after.
  bool claim(std::string_view conversationId, std::uint64_t id, Clock::time_point now);

  std::size_t size() const { return order_.size(); }

 private:
  struct Entry {
    Clock::time_point claimedAt;
    std::string key;  // the conversation id, a NUL, the message id in decimal
  };
  void forgetOldest();

  std::deque<Entry> order_;                    // oldest first; a deque, so its keys never move
  std::unordered_set<std::string_view> keys_;  // views of order_'s keys
};

}  // namespace replybot
