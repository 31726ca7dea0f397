// The chat API's requests and replies (`keybase chat api -m <request>`).
//
// Requests are written compactly with their members in a fixed order; "conversation_id" is
// left out when empty and "message_id" when 0. A reply is exactly one JSON value, an object or
// null, with white space around it allowed and nothing else. An "error" object in it makes the
// request fail with its "message" as the error's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chattool/chat_message.h"
#include "common/result.h"

namespace replybot {

std::string readRequest(std::string_view conversationId);
// The catch-up's requests: the same read, but one that returns only the messages after the
// account's read marker and leaves the marker where it is; and the list of the account's
// conversations that have such messages.
std::string unreadReadRequest(std::string_view conversationId);
std::string listUnreadRequest();
std::string sendRequest(std::string_view conversationId, std::string_view text);
std::string reactionRequest(std::string_view conversationId, std::uint64_t messageId,
                            std::string_view reaction);

// The entries of a "read" reply, in its order. `reply` may be grown (its capacity, not its
// contents) to give the parser the padding it needs without a copy.
Result<std::vector<ConversationEntry>> decodeReadReply(std::string& reply);

// The messages of an unread-only "read" reply, each with its "sent_at_ms" (0 when absent).
// Entries without a "msg" are left out.
Result<std::vector<UnreadMessage>> decodeUnreadReply(std::string& reply);

// The conversations of a "list" reply ("result"."conversations"), in its order. Members other
// than "id", "unread", "active_at_ms" and "member_status" are not read.
Result<std::vector<ConversationSummary>> decodeListReply(std::string& reply);

// The outcome of a "send" or "reaction" reply; its "result" is not looked at.
Status decodePostReply(std::string& reply);

}  // namespace replybot
