// Decoding the JSON that the Keybase client prints: message summaries (one decoder for the
// listen stream and the conversation read), listen event lines and the status reply.
//
// Message summaries are strict: each of the five members the bot reads must have its JSON
// type when present (null counts as absent), or the whole summary fails. All other members
// are accepted unread. Keys match exactly, letter case included.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <variant>

#include "chattool/chat_message.h"
#include "common/result.h"

namespace replybot {

// Decodes one message summary object. `path` names the summary in error texts ("msg").
Result<ChatMessage> decodeMessageSummary(simdjson::dom::element summary, std::string_view path);

// Looks up `key` in `object`: false when it is absent or null.
bool jsonMember(simdjson::dom::object object, std::string_view key, simdjson::dom::element& out);

// The JSON reader's description of a decoding failure at `path`.
Error jsonError(std::string_view path, simdjson::error_code code);

// What one listen line delivers: nothing (skipped without a report), a message, or an error.
using ListenLineOutcome = std::variant<std::monostate, ChatMessage, Error>;

// Decodes listen lines with one reusable parser; one decoder per reader thread.
class ListenLineDecoder {
 public:
  // `line` must be followed by at least SIMDJSON_PADDING readable bytes.
  ListenLineOutcome decode(std::string_view line);

 private:
  simdjson::dom::parser parser_;
};

// The reply of `keybase status -j`. Lenient: a member of the wrong type counts as missing.
AccountStatus decodeStatusReply(std::string_view reply);

}  // namespace replybot
