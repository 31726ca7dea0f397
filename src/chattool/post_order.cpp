#include "chattool/post_order.h"

namespace replybot {

void PostTurn::wait() {
  if (order_ != nullptr) order_->wait(conversation_, ticket_);
}

void PostTurn::done() noexcept {
  if (order_ != nullptr) std::exchange(order_, nullptr)->pass(conversation_, ticket_);
}

PostTurn PostOrder::take(std::string_view conversationId) {
  std::string conversation(conversationId);
  std::lock_guard lock(mu_);
  auto [it, added] = lanes_.try_emplace(conversation);
  try {
    if (added) it->second = std::make_unique<Lane>();
    it->second->passed.push_back(false);
  } catch (...) {
    if (added) lanes_.erase(it);
    throw;
  }
  const std::uint64_t ticket = it->second->issued++;
  return PostTurn(this, std::move(conversation), ticket);
}

std::size_t PostOrder::conversationsHeld() const {
  std::lock_guard lock(mu_);
  return lanes_.size();
}

void PostOrder::wait(const std::string& conversation, std::uint64_t ticket) {
  std::unique_lock lock(mu_);
  const auto it = lanes_.find(conversation);
  if (it == lanes_.end()) return;  // cannot be while this turn is held
  Lane& lane = *it->second;
  lane.turnPassed.wait(lock, [&] { return lane.passedBelow == ticket; });
}

void PostOrder::pass(const std::string& conversation, std::uint64_t ticket) noexcept {
  std::lock_guard lock(mu_);
  const auto it = lanes_.find(conversation);
  if (it == lanes_.end()) return;
  Lane& lane = *it->second;
  lane.passed[ticket - lane.passedBelow] = true;
  if (!lane.passed.front()) return;  // an earlier turn is still out: it goes first
  while (!lane.passed.empty() && lane.passed.front()) {
    lane.passed.pop_front();
    ++lane.passedBelow;
  }
  if (lane.passedBelow == lane.issued) {
    lanes_.erase(it);
    return;
  }
  lane.turnPassed.notify_all();
}

}  // namespace replybot
