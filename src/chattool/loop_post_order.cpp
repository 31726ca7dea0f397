#include "chattool/loop_post_order.h"

#include <chrono>

namespace replybot {
namespace {

// How far ahead a waiting run's timer is parked. Any time the loop's wait can express does;
// a run still waiting then is parked again.
constexpr auto kParked = std::chrono::hours(1);

}  // namespace

void LoopTurn::done() noexcept {
  if (order_ != nullptr) {
    std::exchange(order_, nullptr)->pass(*this);
  }
}

LoopTurn::Awaiter::~Awaiter() {
  if (registered_ && turn_.order_ != nullptr) {
    auto* slot = turn_.order_->slotOf(turn_);
    if (slot != nullptr && slot->waiting == this) slot->waiting = nullptr;
  }
}

bool LoopTurn::Awaiter::await_ready() const noexcept {
  return turn_.order_ == nullptr || turn_.order_->hasCome(turn_);
}

void LoopTurn::Awaiter::await_suspend(std::coroutine_handle<> waiter) {
  LoopPostOrder& order = *turn_.order_;
  // What can fail comes first: a throw from here resumes the run with it, registered nowhere.
  timer_.emplace(order.loop_, [this] { onTimer(); });
  timer_->armAfter(kParked);
  waiter_ = waiter;
  order.slotOf(turn_)->waiting = this;
  registered_ = true;
}

void LoopTurn::Awaiter::wake() noexcept {
  came_ = true;
  registered_ = false;
  // Moving an armed timer takes it out of the loop's heap and puts it back: the room is there.
  timer_->armAt(Timer::Clock::now());
}

void LoopTurn::Awaiter::onTimer() {
  if (!came_) {
    timer_->armAfter(kParked);  // it fired just now, so its room is still there
    return;
  }
  std::exchange(waiter_, nullptr).resume();  // may destroy this awaiter
}

LoopTurn LoopPostOrder::take(std::string_view conversationId) {
  std::string conversation(conversationId);
  auto [it, added] = lanes_.try_emplace(conversation);
  try {
    it->second.slots.emplace_back();
  } catch (...) {
    if (added) lanes_.erase(it);
    throw;
  }
  const std::uint64_t ticket = it->second.issued++;
  return LoopTurn(this, std::move(conversation), ticket);
}

LoopPostOrder::Slot* LoopPostOrder::slotOf(const LoopTurn& turn) {
  const auto it = lanes_.find(turn.conversation_);
  if (it == lanes_.end() || turn.ticket_ < it->second.passedBelow) return nullptr;
  return &it->second.slots[turn.ticket_ - it->second.passedBelow];
}

bool LoopPostOrder::hasCome(const LoopTurn& turn) const {
  const auto it = lanes_.find(turn.conversation_);
  return it == lanes_.end() || it->second.passedBelow == turn.ticket_;
}

void LoopPostOrder::pass(const LoopTurn& turn) noexcept {
  const auto it = lanes_.find(turn.conversation_);
  if (it == lanes_.end()) return;
  Lane& lane = it->second;
  Slot& own = lane.slots[turn.ticket_ - lane.passedBelow];
  own.passed = true;
  own.waiting = nullptr;
  if (!lane.slots.front().passed) return;  // an earlier turn is still out: it goes first
  while (!lane.slots.empty() && lane.slots.front().passed) {
    lane.slots.pop_front();
    ++lane.passedBelow;
  }
  if (lane.passedBelow == lane.issued) {
    lanes_.erase(it);
    return;
  }
  if (auto* next = std::exchange(lane.slots.front().waiting, nullptr)) next->wake();
}

}  // namespace replybot
