// The values the chat tool link hands out: messages, conversation entries, the account status,
// and the shape of the listen stream's error handler. Plain values with no behaviour, so every
// layer of the link (decoders, the listen stream, the catch-up) can use them without depending
// on the link.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/result.h"

namespace replybot {

// One chat message as the bot uses it. A value: every receiver gets its own copy.
struct ChatMessage {
  std::uint64_t id = 0;        // assigned by the chat service within its conversation
  std::string conversationId;  // opaque; passed back to the client exactly as received
  std::string senderUsername;
  std::string contentType;  // "text" for text messages
  std::string body;         // empty when the message has no text content

  bool operator==(const ChatMessage&) const = default;
};

// One entry of a conversation read: a message, or the client's text for one it could not give.
struct ConversationEntry {
  std::optional<ChatMessage> message;
  std::optional<std::string> errorText;
};

// A message found by the catch-up, with the time the client gives it (milliseconds since the
// epoch; 0 when it gave none).
struct UnreadMessage {
  ChatMessage message;
  std::int64_t sentAtMs = 0;
};

// One conversation of the chat API's "list".
struct ConversationSummary {
  std::string id;
  bool unread = false;
  std::int64_t activeAtMs = 0;              // last activity, milliseconds since the epoch
  std::optional<std::string> memberStatus;  // the account's membership: "active", "left", ...
};

struct AccountStatus {
  std::string username;
  bool loggedIn = false;
};

using ErrorHandler = std::function<void(Error)>;

}  // namespace replybot
