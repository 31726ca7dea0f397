// The messages handed out lately, so that each is handed out once: the listen stream and a
// catch-up after a listener start may both deliver the same message, and it must be answered
// once.
//
// A message is remembered for kRememberFor from the time it was first claimed. That covers
// every double delivery: a catch-up only picks up messages sent within that time. At most
// kMaxRemembered are held; past that the oldest is forgotten early, which at worst answers a
// message twice, never leaves one unanswered.
//
// The memory is one ring of fixed entries and one table of indexes, taken at construction and
// touched as it fills (under 1 MB): nothing is allocated per message. Both come zeroed from
// calloc, which takes blocks this large straight from the kernel as pages not yet touched, so
// an empty slot is a zero (slots hold ring index + 1): filled with a marker, the table and
// ring were resident from the start, 0.6 MB of an idle daemon's 2.3. Small long-lived nodes
// made in the middle of a burst would each pin a page of the heap that the burst's runs
// freed around them. A message is known by its id and a 64-bit hash of its conversation id:
// two conversations would have to share a hash and a message id within the same 15 minutes
// to be taken for one another.
//
// Used by the one dispatch thread alone: no lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace replybot {

class RecentMessages {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kRememberFor{15};
  static constexpr std::size_t kMaxRemembered = 20000;

  RecentMessages();

  // True the first time (conversation, id) is claimed within kRememberFor, false after.
  bool claim(std::string_view conversationId, std::uint64_t id, Clock::time_point now);

  std::size_t size() const { return count_; }

 private:
  struct Entry {
    Clock::time_point claimedAt;
    std::uint64_t conversationHash;
    std::uint64_t id;
  };
  // A power of two above kMaxRemembered / 0.7, so that probes stay short.
  static constexpr std::size_t kSlots = 32768;
  static_assert(kSlots * 7 / 10 >= kMaxRemembered && (kSlots & (kSlots - 1)) == 0);
  static constexpr std::uint32_t kEmpty = 0;  // else a slot holds ring index + 1
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };

  std::size_t home(const Entry& e) const;
  // The slot holding the entry equal to `e`, or the empty slot where it would go.
  std::size_t find(const Entry& e) const;
  void forgetOldest();

  std::unique_ptr<Entry[], Free> ring_;  // kMaxRemembered entries; the oldest at head_
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::unique_ptr<std::uint32_t[], Free> slots_;  // kSlots; linear probing, kEmpty: free
};

}  // namespace replybot
