#include "chattool/recent_messages.h"

namespace replybot {

bool RecentMessages::claim(std::string_view conversationId, std::uint64_t id,
                           Clock::time_point now) {
  while (!order_.empty() && now - order_.front().claimedAt >= kRememberFor) forgetOldest();
  std::string key;
  key.reserve(conversationId.size() + 21);
  key.append(conversationId).push_back('\0');
  key.append(std::to_string(id));
  if (keys_.contains(key)) return false;
  if (order_.size() >= kMaxRemembered) forgetOldest();
  order_.push_back({now, std::move(key)});
  try {
    keys_.insert(order_.back().key);
  } catch (...) {
    order_.pop_back();
    throw;
  }
  return true;
}

void RecentMessages::forgetOldest() {
  keys_.erase(order_.front().key);
  order_.pop_front();
}

}  // namespace replybot
