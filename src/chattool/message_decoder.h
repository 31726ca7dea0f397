// Decoding the JSON that the Keybase client prints: message summaries (one decoder for the
// listen stream and the conversation read), listen event lines and the status reply. Texts
// are read by the rule of common/json_reader.h: every valid JSON text is read, and a
// duplicated key's last value wins.
//
// Message summaries are strict: each of the five members the bot reads must have its JSON
// type when present (null counts as absent), and an "id" must fit an unsigned 64-bit integer,
// or the whole summary fails. All other members are accepted unread, whatever they hold. Keys
// match exactly, letter case included.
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

// What one listen line delivers: nothing (skipped without a report), a message, or an error.
using ListenLineOutcome = std::variant<std::monostate, ChatMessage, Error>;

// Decodes listen lines with one reusable parser; one decoder per thread that reads them.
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
