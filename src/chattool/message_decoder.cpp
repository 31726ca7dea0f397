#include "chattool/message_decoder.h"

#include "common/json_reader.h"

namespace replybot {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Where in a summary a failure is: the member's path below the summary, and the reason.
struct SummaryFailure {
  std::string_view member;
  simdjson::error_code code;
};

// Reads an optional text member; absent (nullopt) leaves `out` empty.
simdjson::error_code readText(const std::optional<element>& value, std::string& out) {
  if (!value) return simdjson::SUCCESS;
  std::string_view text;
  const auto err = value->get_string().get(text);
  if (!err) out.assign(text);
  return err;
}

// The fields of `m` from the summary; the first failing member in the table's order.
std::optional<SummaryFailure> readSummary(element summary, ChatMessage& m) {
  object msg;
  if (auto err = summary.get_object().get(msg)) return SummaryFailure{"", err};
  static constexpr std::string_view kSummaryKeys[] = {"id", "conversation_id", "sender", "content"};
  const auto [id, conversationId, sender, content] = jsonMembers(msg, kSummaryKeys);
  if (id) {
    if (auto err = getJsonInteger(*id, m.id)) return SummaryFailure{".id", err};
  }
  if (auto err = readText(conversationId, m.conversationId)) {
    return SummaryFailure{".conversation_id", err};
  }
  if (sender) {
    object obj;
    if (auto err = sender->get_object().get(obj)) return SummaryFailure{".sender", err};
    static constexpr std::string_view kSenderKeys[] = {"username"};
    if (auto err = readText(jsonMembers(obj, kSenderKeys)[0], m.senderUsername)) {
      return SummaryFailure{".sender.username", err};
    }
  }
  if (content) {
    object obj;
    if (auto err = content->get_object().get(obj)) return SummaryFailure{".content", err};
    static constexpr std::string_view kContentKeys[] = {"type", "text"};
    const auto [type, text] = jsonMembers(obj, kContentKeys);
    if (auto err = readText(type, m.contentType)) return SummaryFailure{".content.type", err};
    if (text) {
      object textObj;
      if (auto err = text->get_object().get(textObj)) {
        return SummaryFailure{".content.text", err};
      }
      static constexpr std::string_view kTextKeys[] = {"body"};
      if (auto err = readText(jsonMembers(textObj, kTextKeys)[0], m.body)) {
        return SummaryFailure{".content.text.body", err};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ChatMessage> decodeMessageSummary(element summary, std::string_view path) {
  ChatMessage m;
  // The path is only spelled out for a failure: a message that decodes builds no text.
  if (const auto failure = readSummary(summary, m)) {
    std::string where(path);
    where.append(failure->member);
    return jsonError(where, failure->code);
  }
  return m;
}

ListenLineOutcome ListenLineDecoder::decode(std::string_view line) {
  element root;
  // Not JSON (an empty line included), not an object, no textual "type": skipped silently.
  if (parseJson(parser_, line, true, root)) return {};
  object event;
  if (root.get_object().get(event)) return {};
  static constexpr std::string_view kEventKeys[] = {"type", "msg"};
  const auto [type, msg] = jsonMembers(event, kEventKeys);
  std::string_view typeText;
  if (!type || type->get_string().get(typeText)) return {};
  // "wallet" and "chat_conv" notifications, and every other kind, deliver nothing.
  if (typeText != "chat") return {};

  if (!msg) return {};  // also when it carries an "error" instead
  auto decoded = decodeMessageSummary(*msg, "msg");
  if (!decoded.ok()) return decoded.error();
  return std::move(decoded).value();
}

AccountStatus decodeStatusReply(std::string_view reply) {
  AccountStatus status;
  simdjson::dom::parser parser;
  element root;
  object obj;
  if (parseJson(parser, reply, false, root) || root.get_object().get(obj)) return status;
  static constexpr std::string_view kStatusKeys[] = {"Username", "LoggedIn"};
  const auto [username, loggedIn] = jsonMembers(obj, kStatusKeys);
  std::string_view name;
  if (username && !username->get_string().get(name)) status.username.assign(name);
  bool in = false;
  if (loggedIn && !loggedIn->get_bool().get(in)) status.loggedIn = in;
  return status;
}

}  // namespace replybot
