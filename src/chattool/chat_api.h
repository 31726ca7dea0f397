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
std::string sendRequest(std::string_view conversationId, std::string_view text);
std::string reactionRequest(std::string_view conversationId, std::uint64_t messageId,
                            std::string_view reaction);

// The entries of a "read" reply, in its order. `reply` may be grown (its capacity, not its
// contents) to give the parser the padding it needs without a copy.
Result<std::vector<ConversationEntry>> decodeReadReply(std::string& reply);

// The outcome of a "send" or "reaction" reply; its "result" is not looked at.
Status decodePostReply(std::string& reply);

}  // namespace replybot
