/*
 * Keeps one lane of numbered turns per conversation. take() appends a slot, a run that must wait
 * leaves its awaiter's address there, and pass() marks the slot, drops the passed ones at the
 * front and wakes the run waiting in the new front.
 */
#include "chattool/post_order.h"

namespace replybot {

void PostTurn::done() noexcept {
  if (order_ != nullptr) {
    // Cleared before the call, so pass() runs once per turn and its slot is still in the lane.
    std::exchange(order_, nullptr)->pass(*this);
  }
}

PostTurn::Awaiter::Awaiter(PostTurn& turn) : turn_(turn) {
  // The capture is one pointer, which std::function keeps in place: no allocation either.
  if (turn.order_ != nullptr) {
    resume_.emplace(turn.order_->loop_, [this] {
      std::exchange(waiter_, nullptr).resume();  // may destroy this awaiter
    });
  }
}

PostTurn::Awaiter::~Awaiter() {
  if (registered_ && turn_.order_ != nullptr) {
    auto* slot = turn_.order_->slotOf(turn_);
    if (slot != nullptr && slot->waiting == this) slot->waiting = nullptr;
  }
}

bool PostTurn::Awaiter::await_ready() const noexcept {
  return turn_.order_ == nullptr || turn_.order_->hasCome(turn_);
}

void PostTurn::Awaiter::await_suspend(std::coroutine_handle<> waiter) noexcept {
  waiter_ = waiter;
  turn_.order_->slotOf(turn_)->waiting = this;
  registered_ = true;
}

PostTurn PostOrder::take(std::string_view conversationId) {
  std::string conversation(conversationId);
  auto [it, added] = lanes_.try_emplace(conversation);
  try {
    it->second.slots.emplace_back();
  } catch (...) {
    // Only pass() removes lanes otherwise, so one without a turn would stay for good.
    if (added) lanes_.erase(it);
    throw;
  }
  const std::uint64_t ticket = it->second.issued++;
  return PostTurn(this, std::move(conversation), ticket);
}

PostOrder::Slot* PostOrder::slotOf(const PostTurn& turn) {
  const auto it = lanes_.find(turn.conversation_);
  if (it == lanes_.end() || turn.ticket_ < it->second.passedBelow) return nullptr;
  return &it->second.slots[turn.ticket_ - it->second.passedBelow];
}

bool PostOrder::hasCome(const PostTurn& turn) const {
  const auto it = lanes_.find(turn.conversation_);
  return it == lanes_.end() || it->second.passedBelow == turn.ticket_;
}

void PostOrder::pass(const PostTurn& turn) noexcept {
  const auto it = lanes_.find(turn.conversation_);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  Slot& own = lane.slots[turn.ticket_ - lane.passedBelow];
  own.passed = true;
  own.waiting = nullptr;
  // With turns 0, 1 and 2 out, 1 ending first is only marked; when 0 passes, both go, passedBelow
  // becomes 2 and turn 2 is woken.
  if (!lane.slots.front().passed) return;  // an earlier turn is still out: it goes first
  while (!lane.slots.empty() && lane.slots.front().passed) {
    lane.slots.pop_front();
    ++lane.passedBelow;
  }
  if (lane.passedBelow == lane.issued) {
    // No turn is left out, so the next take() can start again at ticket 0.
    lanes_.erase(it);
    return;
  }
  // With nobody waiting yet, the run later finds its turn come in await_ready() and does not
  // suspend.
  if (auto* next = std::exchange(lane.slots.front().waiting, nullptr)) {
    next->registered_ = false;
    next->wake();
  }
}

}  // namespace replybot
