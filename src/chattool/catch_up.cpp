#include "chattool/catch_up.h"

#include <algorithm>
#include <tuple>

namespace replybot {
namespace {

// What a catch-up makes of what the chat gives it: which conversations to read, which of their
// messages to answer, and the result's texts.
class Selection {
 public:
  Selection(std::string_view username, std::int64_t nowMs)
      : username_(username),
        since_(nowMs -
               std::chrono::duration_cast<std::chrono::milliseconds>(kCatchUpWindow).count()) {}

  // Ends the catch-up: nothing can be read without the list.
  CatchUpResult listFailed(const Error& why) {
    result_.failures.push_back(Error::wrap("catch-up: list: ", why));
    return std::move(result_);
  }

  bool toRead(const ConversationSummary& conversation) const {
    if (!conversation.unread || conversation.activeAtMs < since_) return false;
    return !conversation.memberStatus || *conversation.memberStatus == "active";
  }

  void read(const ConversationSummary& conversation, Result<std::vector<UnreadMessage>> unread) {
    if (!unread.ok()) {
      result_.failures.push_back(
          Error::wrap("catch-up: read " + conversation.id + ": ", unread.error()));
      return;
    }
    for (UnreadMessage& u : unread.value()) {
      const ChatMessage& m = u.message;
      // A message without a time cannot be told recent, and the client always gives one.
      if (u.sentAtMs < since_ || m.contentType != "text" || m.senderUsername == username_) {
        continue;
      }
      found_.push_back(std::move(u));
    }
  }

  CatchUpResult finish() {
    std::sort(found_.begin(), found_.end(), [](const UnreadMessage& a, const UnreadMessage& b) {
      return std::tie(a.sentAtMs, a.message.conversationId, a.message.id) <
             std::tie(b.sentAtMs, b.message.conversationId, b.message.id);
    });
    if (found_.size() > kCatchUpMaxMessages) {
      result_.leftUnanswered = found_.size() - kCatchUpMaxMessages;
      found_.erase(found_.begin(), found_.end() - kCatchUpMaxMessages);
    }
    result_.messages.reserve(found_.size());
    for (UnreadMessage& u : found_) result_.messages.push_back(std::move(u.message));
    return std::move(result_);
  }

 private:
  std::string_view username_;
  std::int64_t since_;
  std::vector<UnreadMessage> found_;
  CatchUpResult result_;
};

}  // namespace

ValueTask<CatchUpResult> catchUpOnLoop(LoopCatchUpSource source, std::int64_t nowMs,
                                       std::function<bool()> stopRequested) {
  Selection selection(source.username, nowMs);
  auto conversations = co_await source.listUnread();
  if (!conversations.ok()) co_return selection.listFailed(conversations.error());
  for (const ConversationSummary& conversation : conversations.value()) {
    if (!selection.toRead(conversation)) continue;
    if (stopRequested && stopRequested()) break;
    selection.read(conversation, co_await source.readUnread(conversation.id));
  }
  co_return selection.finish();
}

}  // namespace replybot
