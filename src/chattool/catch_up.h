// The catch-up: what was written while no listener ran. The listen stream carries only what
// happens while it runs; every gap (a listener's restart, the daemon's own downtime, a restart
// of the Keybase service) would otherwise lose the messages written in it. The Keybase service
// keeps a read marker per conversation for the account, which the pipeline's read moves, so
// the unread messages are exactly the ones nobody answered yet, and the daemon keeps no state
// of its own for it.
//
// One catch-up lists the conversations with unread messages, reads the unread messages of each
// recent one without moving its marker, and picks the text messages of other users sent within
// kCatchUpWindow: the newest kCatchUpMaxMessages of them, oldest first. Older ones are left
// alone (an answer hours late helps nobody), and so is every conversation the account is no
// longer an active member of.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chattool/chat_message.h"
#include "common/event_loop.h"
#include "common/result.h"

namespace replybot {

inline constexpr std::chrono::minutes kCatchUpWindow{15};
inline constexpr std::size_t kCatchUpMaxMessages = 100;

struct CatchUpResult {
  std::vector<ChatMessage> messages;  // to answer, oldest first
  // One each: "catch-up: list: <why>", "catch-up: read <conversation id>: <why>".
  std::vector<Error> failures;
  std::size_t leftUnanswered = 0;  // recent messages beyond kCatchUpMaxMessages
};

// What a catch-up needs of the chat, as steps awaited by a run on an event loop's thread: the
// account, the list of conversations with unread messages, and one conversation's unread
// messages.
struct LoopCatchUpSource {
  std::string username;
  std::function<ValueTask<std::vector<ConversationSummary>>()> listUnread;
  std::function<ValueTask<std::vector<UnreadMessage>>(std::string conversationId)> readUnread;
};

// One catch-up at `nowMs` (milliseconds since the epoch), as a step of a run on the loop that
// awaits the source's steps in turn. Stops before its next read once `stopRequested` says so,
// with what it has. Everything is taken by value, so the step may be stored and awaited later.
// Never fails.
ValueTask<CatchUpResult> catchUpOnLoop(LoopCatchUpSource source, std::int64_t nowMs,
                                       std::function<bool()> stopRequested);

}  // namespace replybot
