#include "chattool/recent_messages.h"

#include <new>

namespace replybot {
namespace {

// FNV-1a, then a final mix so that the low bits the table uses depend on every byte.
std::uint64_t hashOf(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

// Zeroed memory for `n` of T (implicit-lifetime types), untouched until written; throws
// std::bad_alloc as the containers would.
template <typename T>
T* zeroed(std::size_t n) {
  void* p = std::calloc(n, sizeof(T));
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<T*>(p);
}

}  // namespace

RecentMessages::RecentMessages()
    : ring_(zeroed<Entry>(kMaxRemembered)), slots_(zeroed<std::uint32_t>(kSlots)) {}

std::size_t RecentMessages::home(const Entry& e) const {
  return (e.conversationHash ^ (e.id * 0x9e3779b97f4a7c15ull)) & (kSlots - 1);
}

std::size_t RecentMessages::find(const Entry& e) const {
  for (std::size_t slot = home(e);; slot = (slot + 1) & (kSlots - 1)) {
    const std::uint32_t taken = slots_[slot];
    if (taken == kEmpty) return slot;
    const Entry& held = ring_[taken - 1];
    if (held.conversationHash == e.conversationHash && held.id == e.id) return slot;
  }
}

bool RecentMessages::claim(std::string_view conversationId, std::uint64_t id,
                           Clock::time_point now) {
  while (count_ > 0 && now - ring_[head_].claimedAt >= kRememberFor) forgetOldest();
  const Entry entry{now, hashOf(conversationId), id};
  if (slots_[find(entry)] != kEmpty) return false;
  if (count_ == kMaxRemembered) forgetOldest();
  const std::size_t index = (head_ + count_) % kMaxRemembered;
  ring_[index] = entry;
  ++count_;
  slots_[find(entry)] = static_cast<std::uint32_t>(index + 1);
  return true;
}

void RecentMessages::forgetOldest() {
  std::size_t hole = find(ring_[head_]);
  // Backward-shift deletion: every entry after the hole in its probe run that could live in
  // the hole moves into it, so that no search stops early at the freed slot.
  for (std::size_t next = (hole + 1) & (kSlots - 1); slots_[next] != kEmpty;
       next = (next + 1) & (kSlots - 1)) {
    const std::size_t want = home(ring_[slots_[next] - 1]);
    // Whether `want` lies cyclically in (hole, next]: then the entry must stay.
    const bool stays = hole <= next ? (hole < want && want <= next) : (hole < want || want <= next);
    if (stays) continue;
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = kEmpty;
  head_ = (head_ + 1) % kMaxRemembered;
  --count_;
}

}  // namespace replybot
