// The order of posts within a conversation. Runs of one conversation may read and complete at
// the same time, but each posts (its reply or its reaction) only after every message of that
// conversation handed out before it has posted or ended without posting; so replies read in
// the order of the messages they answer. Other conversations never wait for one another.
//
// The dispatch loop, one thread, takes a PostTurn for each message in the order it hands them
// out; the run that gets the turn calls wait() before it posts, and the turn passes on when the
// PostTurn is destroyed (or done() is called), whatever path ends the run. All of it may be
// used from any number of threads; one PostTurn by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace replybot {

class PostOrder;

class PostTurn {
 public:
  // A turn of no conversation: wait() returns at once.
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

  // Blocks until every earlier turn of the conversation has passed.
  void wait();
  // Passes the turn on; later calls do nothing.
  void done() noexcept;

 private:
  friend class PostOrder;
  PostTurn(PostOrder* order, std::string conversation, std::uint64_t ticket)
      : order_(order), conversation_(std::move(conversation)), ticket_(ticket) {}

  PostOrder* order_ = nullptr;  // nullptr: no conversation, or passed
  std::string conversation_;
  std::uint64_t ticket_ = 0;
};

class PostOrder {
 public:
  PostOrder() = default;
  PostOrder(const PostOrder&) = delete;
  PostOrder& operator=(const PostOrder&) = delete;
  // Every turn it gave out must have passed by then.
  ~PostOrder() = default;

  // The next turn of `conversationId`, after all those taken before.
  PostTurn take(std::string_view conversationId);

  // Conversations with turns that have not all passed: what the order holds in memory.
  std::size_t conversationsHeld() const;

 private:
  friend class PostTurn;
  // One conversation's turns: those below `passedBelow` have all passed; `passed[i]` says
  // whether turn passedBelow + i has (a run may end before its turn came). Its room is taken
  // when the turn is, so passing one never allocates and cannot fail.
  struct Lane {
    std::uint64_t issued = 0;
    std::uint64_t passedBelow = 0;
    std::deque<bool> passed;
    std::condition_variable turnPassed;
  };

  void wait(const std::string& conversation, std::uint64_t ticket);
  void pass(const std::string& conversation, std::uint64_t ticket) noexcept;

  mutable std::mutex mu_;
  // Lanes with a turn not yet passed; a lane goes once all its turns have passed (nobody can
  // wait on it then: a waiter's own turn has not). guarded by mu_
  std::unordered_map<std::string, std::unique_ptr<Lane>> lanes_;
};

}  // namespace replybot
