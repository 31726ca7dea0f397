#include "chattool/message_decoder.h"

namespace replybot {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

std::string joinPath(std::string_view path, std::string_view key) {
  std::string p(path);
  p.push_back('.');
  p.append(key);
  return p;
}

// Reads an optional text member; absent or null leaves `out` empty.
simdjson::error_code readText(object obj, std::string_view key, std::string& out) {
  element value;
  if (!jsonMember(obj, key, value)) return simdjson::SUCCESS;
  std::string_view text;
  const auto err = value.get_string().get(text);
  if (!err) out.assign(text);
  return err;
}

// Reads an optional object member; absent or null gives false with no error.
simdjson::error_code readObject(object obj, std::string_view key, object& out, bool& present) {
  element value;
  present = jsonMember(obj, key, value);
  if (!present) return simdjson::SUCCESS;
  return value.get_object().get(out);
}

}  // namespace

bool jsonMember(object obj, std::string_view key, element& out) {
  if (obj.at_key(key).get(out) != simdjson::SUCCESS) return false;
  return !out.is_null();
}

Error jsonError(std::string_view path, simdjson::error_code code) {
  std::string text = "json: ";
  if (!path.empty()) {
    text.append("cannot decode \"").append(path).append("\": ");
  }
  text.append(simdjson::error_message(code));
  return Error(std::move(text));
}

Result<ChatMessage> decodeMessageSummary(element summary, std::string_view path) {
  ChatMessage m;
  object msg;
  if (auto err = summary.get_object().get(msg)) return jsonError(path, err);

  element id;
  if (jsonMember(msg, "id", id)) {
    if (auto err = id.get_uint64().get(m.id)) return jsonError(joinPath(path, "id"), err);
  }
  if (auto err = readText(msg, "conversation_id", m.conversationId)) {
    return jsonError(joinPath(path, "conversation_id"), err);
  }

  object sender;
  bool present = false;
  const std::string senderPath = joinPath(path, "sender");
  if (auto err = readObject(msg, "sender", sender, present)) return jsonError(senderPath, err);
  if (present) {
    if (auto err = readText(sender, "username", m.senderUsername)) {
      return jsonError(joinPath(senderPath, "username"), err);
    }
  }

  object content;
  const std::string contentPath = joinPath(path, "content");
  if (auto err = readObject(msg, "content", content, present)) return jsonError(contentPath, err);
  if (present) {
    if (auto err = readText(content, "type", m.contentType)) {
      return jsonError(joinPath(contentPath, "type"), err);
    }
    object text;
    const std::string textPath = joinPath(contentPath, "text");
    if (auto err = readObject(content, "text", text, present)) return jsonError(textPath, err);
    if (present) {
      if (auto err = readText(text, "body", m.body)) {
        return jsonError(joinPath(textPath, "body"), err);
      }
    }
  }
  return m;
}

ListenLineOutcome ListenLineDecoder::decode(std::string_view line) {
  element root;
  // Not JSON (an empty line included), not an object, no textual "type": skipped silently.
  if (parser_.parse(line.data(), line.size(), false).get(root)) return {};
  object event;
  if (root.get_object().get(event)) return {};
  std::string_view type;
  if (event.at_key("type").get_string().get(type)) return {};
  // "wallet" and "chat_conv" notifications, and every other kind, deliver nothing.
  if (type != "chat") return {};

  element msg;
  if (!jsonMember(event, "msg", msg)) return {};  // also when it carries an "error" instead
  auto decoded = decodeMessageSummary(msg, "msg");
  if (!decoded.ok()) return decoded.error();
  return std::move(decoded).value();
}

AccountStatus decodeStatusReply(std::string_view reply) {
  AccountStatus status;
  simdjson::dom::parser parser;
  element root;
  object obj;
  if (parser.parse(reply.data(), reply.size(), true).get(root) || root.get_object().get(obj)) {
    return status;
  }
  std::string_view username;
  if (!obj.at_key("Username").get_string().get(username)) status.username.assign(username);
  bool loggedIn = false;
  if (!obj.at_key("LoggedIn").get_bool().get(loggedIn)) status.loggedIn = loggedIn;
  return status;
}

}  // namespace replybot
