// The two queues between the listen stream's readers and the dispatch loop.
//
// Any number of reader threads put chat messages and decoding errors; one dispatch loop takes
// them. Each queue holds at most `capacity` entries and a full one makes its writer wait, so
// a flood backs up into the listener's pipe instead of into memory. When both queues hold
// entries, take() alternates between them: neither has priority. One mutex guards all state.
//
// A catch-up after a listener start holds the messages (errors still flow) until it has read
// what it will answer, or until a deadline, and then hands its own messages in ahead of all
// others (holdMessages(), releaseMessages()): a live message's read would otherwise mark its
// conversation read before the catch-up saw the older unread ones.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "chattool/chat_message.h"
#include "common/result.h"

namespace replybot {

class EventQueues {
 public:
  using Entry = std::variant<ChatMessage, Error>;

  explicit EventQueues(std::size_t capacity) : capacity_(capacity) {}

  // Wait while the queue is full. False, and nothing put, once close() was called.
  bool putMessage(ChatMessage message) { return put(messages_, messageRoom_, std::move(message)); }
  bool putError(Error error) { return put(errors_, errorRoom_, std::move(error)); }

  // Waits for an entry: first any released by releaseMessages(), then the two queues in
  // turn, messages only while no hold is in force. Empty once close() was called, or once
  // finish() was called and every entry put before it has been taken.
  std::optional<Entry> take() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return std::nullopt;
      if (!first_.empty()) {
        Entry entry(std::move(first_.front()));
        first_.pop_front();
        return entry;
      }
      if (holdUntil_ && Clock::now() >= *holdUntil_) holdUntil_.reset();
      const bool messagesFree = !holdUntil_ && !messages_.empty();
      if (messagesFree || !errors_.empty()) {
        const bool takeMessage = messagesFree && (errors_.empty() || !lastTookMessage_);
        lastTookMessage_ = takeMessage;
        if (takeMessage) return popFront(messages_, messageRoom_);
        return popFront(errors_, errorRoom_);
      }
      if (finished_ && messages_.empty()) return std::nullopt;
      if (holdUntil_) {
        hasEntry_.wait_until(lock, *holdUntil_);
      } else {
        hasEntry_.wait(lock);
      }
    }
  }

  // Messages put from now on wait in their queue until releaseMessages() or `until`,
  // whichever comes first. A later hold replaces an earlier one.
  void holdMessages(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(mu_);
    holdUntil_ = until;
  }

  // Ends the hold, if one is in force, and hands `first` out before every other entry, in
  // their order. Not bounded by the capacity: the caller bounds them.
  void releaseMessages(std::vector<ChatMessage> first) {
    std::lock_guard lock(mu_);
    holdUntil_.reset();
    for (auto& m : first) first_.emplace_back(std::move(m));
    hasEntry_.notify_all();
  }

  // Waits up to `timeout` for take() to have something to return at once: an entry, or the
  // end. True when it has. For the one taker, so that it can show it is alive while idle.
  bool waitForEntry(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // What take() would hand out, or its end, without waiting (a held message does not
      // count until its hold is over).
      const auto now = Clock::now();
      const bool held = holdUntil_ && now < *holdUntil_;
      if (closed_ || !first_.empty() || !errors_.empty() || (!held && !messages_.empty()) ||
          (finished_ && messages_.empty())) {
        return true;
      }
      if (now >= deadline) return false;
      hasEntry_.wait_until(lock, held ? std::min(deadline, *holdUntil_) : deadline);
    }
  }

  // No more entries will be put: take() hands out what is left, then returns empty.
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    hasEntry_.notify_all();
  }

  // Wakes every waiter; later puts and takes return at once. For tearing a loop down in tests.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    hasEntry_.notify_all();
    messageRoom_.notify_all();
    errorRoom_.notify_all();
  }

 private:
  template <typename T>
  bool put(std::deque<T>& queue, std::condition_variable& room, T value) {
    std::unique_lock lock(mu_);
    room.wait(lock, [&] { return closed_ || queue.size() < capacity_; });
    if (closed_) return false;
    queue.push_back(std::move(value));
    hasEntry_.notify_one();
    return true;
  }

  template <typename T>
  Entry popFront(std::deque<T>& queue, std::condition_variable& room) {
    Entry entry(std::move(queue.front()));
    queue.pop_front();
    room.notify_one();
    return entry;
  }

  using Clock = std::chrono::steady_clock;

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable hasEntry_;            // signalled on every put
  std::condition_variable messageRoom_;         // signalled when a message was taken
  std::condition_variable errorRoom_;           // signalled when an error was taken
  std::deque<ChatMessage> messages_;            // guarded by mu_
  std::deque<Error> errors_;                    // guarded by mu_
  std::deque<Entry> first_;                     // released ahead of the queues; guarded by mu_
  std::optional<Clock::time_point> holdUntil_;  // messages wait until then; guarded by mu_
  bool lastTookMessage_ = false;                // guarded by mu_
  bool finished_ = false;                       // guarded by mu_
  bool closed_ = false;                         // guarded by mu_
};

}  // namespace replybot
