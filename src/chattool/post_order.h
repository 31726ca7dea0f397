// The order of posts within a conversation, for runs moved along by the event loop
// (common/event_loop.h). Runs of one conversation read and complete at the same time, but
// each posts only after every message of that conversation handed out before it has posted
// or ended without posting, so replies read in the order of the messages they answer; other
// conversations never wait for one another.
//
// The dispatcher takes a PostTurn for each message in the order it hands them out; the run
// that gets it does `co_await turn;` before it posts, which suspends it until every earlier
// turn of the conversation has passed. A turn passes when the PostTurn is destroyed or done()
// is called, whatever path ends the run; destroying a run suspended in that wait passes its
// turn and leaves nothing on the loop.
//
// Threads: all of it on the loop thread only, the loop's rule; it takes no lock.
//
// A waiting run is resumed by the loop in its next turn (a Deferred), never from inside the
// code that passed the turn: that code may be a run returning, or the owner destroying a run,
// and must not find another run's posting running in the middle of it. Scheduling a Deferred
// neither allocates nor fails, so passing a turn cannot fail either.
#pragma once

#include <coroutine>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/event_loop.h"

namespace replybot {

class PostOrder;

class PostTurn {
 public:
  class Awaiter;

  // A turn of no conversation: awaiting it does not suspend.
  PostTurn() = default;
  ~PostTurn() { done(); }
  PostTurn(PostTurn&& other) noexcept
      : order_(std::exchange(other.order_, nullptr)),
        conversation_(std::move(other.conversation_)),
        ticket_(other.ticket_) {}
  PostTurn& operator=(PostTurn&& other) noexcept {
    if (this != &other) {
      done();
      order_ = std::exchange(other.order_, nullptr);
      conversation_ = std::move(other.conversation_);
      ticket_ = other.ticket_;
    }
    return *this;
  }
  PostTurn(const PostTurn&) = delete;
  PostTurn& operator=(const PostTurn&) = delete;

  // Passes the turn on; later calls do nothing.
  void done() noexcept;

  // `co_await turn`: until every earlier turn of the conversation has passed. The turn must
  // stay where it is (not moved, not destroyed) while a run waits on it, as a local or a
  // parameter of that run does.
  Awaiter operator co_await() &;

 private:
  friend class PostOrder;
  PostTurn(PostOrder* order, std::string conversation, std::uint64_t ticket)
      : order_(order), conversation_(std::move(conversation)), ticket_(ticket) {}

  PostOrder* order_ = nullptr;  // nullptr: no conversation, or passed
  std::string conversation_;
  std::uint64_t ticket_ = 0;
};

class PostTurn::Awaiter {
 public:
  explicit Awaiter(PostTurn& turn);
  // A run destroyed while it waits: off the lane and off the loop.
  ~Awaiter();
  Awaiter(const Awaiter&) = delete;
  Awaiter& operator=(const Awaiter&) = delete;

  bool await_ready() const noexcept;
  void await_suspend(std::coroutine_handle<> waiter) noexcept;
  void await_resume() const noexcept {}

 private:
  friend class PostOrder;
  // The turn has come: the loop resumes the run in its next turn.
  void wake() noexcept { resume_->schedule(); }

  PostTurn& turn_;
  std::coroutine_handle<> waiter_;
  std::optional<Deferred> resume_;  // for a turn of a conversation
  bool registered_ = false;         // in its slot of the lane
};

inline PostTurn::Awaiter PostTurn::operator co_await() & {
  return Awaiter(*this);
}

class PostOrder {
 public:
  // `loop` resumes the waiting runs; it must outlive the order.
  explicit PostOrder(EventLoop& loop) : loop_(loop) {}
  PostOrder(const PostOrder&) = delete;
  PostOrder& operator=(const PostOrder&) = delete;
  // Every turn it gave out must have passed by then.
  ~PostOrder() = default;

  // The next turn of `conversationId`, after all those taken before. May throw std::bad_alloc
  // (nothing taken then).
  PostTurn take(std::string_view conversationId);

  // Conversations with turns that have not all passed: what the order holds in memory.
  std::size_t conversationsHeld() const { return lanes_.size(); }

 private:
  friend class PostTurn;
  friend class PostTurn::Awaiter;
  // One turn: whether it has passed (a run may end before its turn came), and the run
  // waiting on it, if any. Its room is taken with the turn, so that neither waiting nor
  // passing allocates.
  struct Slot {
    bool passed = false;
    PostTurn::Awaiter* waiting = nullptr;
  };
  // One conversation's turns: those below `passedBelow` have all passed; slots[i] is turn
  // passedBelow + i.
  struct Lane {
    std::uint64_t issued = 0;
    std::uint64_t passedBelow = 0;
    std::deque<Slot> slots;
  };

  // The slot of `turn`, or nullptr once it has passed.
  Slot* slotOf(const PostTurn& turn);
  bool hasCome(const PostTurn& turn) const;
  void pass(const PostTurn& turn) noexcept;

  EventLoop& loop_;
  // Lanes with a turn not yet passed; a lane goes once all its turns have passed.
  std::unordered_map<std::string, Lane> lanes_;
};

}  // namespace replybot
