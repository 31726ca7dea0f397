#include "chattool/catch_up.h"

#include <algorithm>
#include <tuple>

namespace replybot {

CatchUpResult catchUp(const CatchUpSource& source, std::int64_t nowMs,
                      const std::function<bool()>& stopRequested) {
  CatchUpResult result;
  const std::int64_t since =
      nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(kCatchUpWindow).count();
  auto conversations = source.listUnread();
  if (!conversations.ok()) {
    result.failures.push_back(Error::wrap("catch-up: list: ", conversations.error()));
    return result;
  }
  std::vector<UnreadMessage> found;
  for (const ConversationSummary& conversation : conversations.value()) {
    if (!conversation.unread || conversation.activeAtMs < since) continue;
    if (conversation.memberStatus && *conversation.memberStatus != "active") continue;
    if (stopRequested && stopRequested()) break;
    auto unread = source.readUnread(conversation.id);
    if (!unread.ok()) {
      result.failures.push_back(
          Error::wrap("catch-up: read " + conversation.id + ": ", unread.error()));
      continue;
    }
    for (UnreadMessage& u : unread.value()) {
      const ChatMessage& m = u.message;
      // A message without a time cannot be told recent, and the client always gives one.
      if (u.sentAtMs < since || m.contentType != "text" || m.senderUsername == source.username) {
        continue;
      }
      found.push_back(std::move(u));
    }
  }
  std::sort(found.begin(), found.end(), [](const UnreadMessage& a, const UnreadMessage& b) {
    return std::tie(a.sentAtMs, a.message.conversationId, a.message.id) <
           std::tie(b.sentAtMs, b.message.conversationId, b.message.id);
  });
  if (found.size() > kCatchUpMaxMessages) {
    result.leftUnanswered = found.size() - kCatchUpMaxMessages;
    found.erase(found.begin(), found.end() - kCatchUpMaxMessages);
  }
  result.messages.reserve(found.size());
  for (UnreadMessage& u : found) result.messages.push_back(std::move(u.message));
  return result;
}

}  // namespace replybot
