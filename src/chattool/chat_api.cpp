#include "chattool/chat_api.h"

#include <simdjson.h>

#include "chattool/message_decoder.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace replybot {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// "Method", then "Params" with "Options" holding "channel" (always with an empty name) and
// the conversation id when there is one. The caller adds the method's own options and closes.
JsonWriter beginRequest(std::string_view method, std::string_view conversationId) {
  JsonWriter w;
  w.beginObject().key("Method").string(method).key("Params").beginObject().key("Options");
  w.beginObject().key("channel").beginObject().key("name").string("").endObject();
  if (!conversationId.empty()) w.key("conversation_id").string(conversationId);
  return w;
}

std::string endRequest(JsonWriter& w) {
  w.endObject().endObject().endObject();
  // Only floats can fail to be written, and requests hold none.
  return std::move(w).finish().value();
}

// Replies up to this size are parsed by a parser each thread keeps, sized for it once.
constexpr std::size_t kKeptParserBytes = 64 * 1024;

// The parser for a reply of `size` bytes: the thread's kept one, or `own` for a larger reply,
// whose memory then goes back as the call ends. A parser made per reply allocated its tape,
// indexes, strings and depth stack each time, a page or more touched apiece: freed, they
// stayed holes in the heap that the runs in flight then spread over (3.8 KB per run over
// HTTPS on two CPUs, 1,000 runs in flight). Sized once, at its first reply, the kept one
// never reallocates in the middle of a burst, where its buffers would pin pages of the heap.
simdjson::dom::parser& parserFor(std::size_t size, simdjson::dom::parser& own) {
  thread_local simdjson::dom::parser kept;
  if (size > kKeptParserBytes) return own;
  if (kept.capacity() < kKeptParserBytes && kept.allocate(kKeptParserBytes) != simdjson::SUCCESS) {
    return own;  // out of memory: the parse allocates for itself, if it can
  }
  return kept;
}

// Parses `reply` as the chat API's reply and hands its "result" (absent: nullopt) to
// `readResult` unless the reply reports an error. A large reply gets a parser of its own,
// for this call alone, so that its memory is given back at once.
template <typename ReadResult>
Status decodeReply(std::string& reply, ReadResult&& readResult) {
  reply.reserve(reply.size() + simdjson::SIMDJSON_PADDING);
  simdjson::dom::parser own;
  simdjson::dom::parser& parser = parserFor(reply.size(), own);
  element root;
  if (auto err = parseJson(parser, reply, true, root)) return jsonError("", err);
  if (root.is_null()) return readResult(std::nullopt);
  object obj;
  if (auto err = root.get_object().get(obj)) return jsonError("", err);
  static constexpr std::string_view kReplyKeys[] = {"result", "error"};
  const auto [result, error] = jsonMembers(obj, kReplyKeys);
  if (error) {
    object errorObj;
    if (auto err = error->get_object().get(errorObj)) return jsonError("error", err);
    // The error's text is the client's "message", exactly, with nothing added.
    static constexpr std::string_view kErrorKeys[] = {"message"};
    std::string_view text;
    if (const auto message = jsonMembers(errorObj, kErrorKeys)[0]) {
      if (auto err = message->get_string().get(text)) return jsonError("error.message", err);
    }
    return Error(std::string(text));
  }
  return readResult(result);
}

}  // namespace

std::string readRequest(std::string_view conversationId) {
  JsonWriter w = beginRequest("read", conversationId);
  w.key("peek").boolean(false).key("unread_only").boolean(false).key("fail_offline").boolean(false);
  return endRequest(w);
}

std::string sendRequest(std::string_view conversationId, std::string_view text) {
  JsonWriter w = beginRequest("send", conversationId);
  w.key("Message").beginObject().key("Body").string(text).endObject();
  w.key("confirm_lumen_send").boolean(false);
  return endRequest(w);
}

std::string reactionRequest(std::string_view conversationId, std::uint64_t messageId,
                            std::string_view reaction) {
  JsonWriter w = beginRequest("reaction", conversationId);
  w.key("Message").beginObject().key("Body").string(reaction).endObject();
  if (messageId != 0) w.key("message_id").unsignedInteger(messageId);
  w.key("confirm_lumen_send").boolean(false);
  return endRequest(w);
}

namespace {

// Hands each element of a read reply's "messages" to `onEntry` with its "msg" (absent: nullopt)
// and its "error" text, in order. A null element is an entry with neither.
template <typename OnEntry>
Status forEachReadEntry(std::string& reply, OnEntry&& onEntry) {
  return decodeReply(reply, [&](const std::optional<element>& result) -> Status {
    if (!result) return {};
    object resultObj;
    if (auto err = result->get_object().get(resultObj)) return jsonError("result", err);
    static constexpr std::string_view kResultKeys[] = {"messages"};
    const auto messagesValue = jsonMembers(resultObj, kResultKeys)[0];
    if (!messagesValue) return {};
    simdjson::dom::array messages;
    if (auto err = messagesValue->get_array().get(messages)) {
      return jsonError("result.messages", err);
    }
    for (element item : messages) {
      if (item.is_null()) {
        if (Status s = onEntry(std::nullopt, std::nullopt); !s.ok()) return s;
        continue;
      }
      object itemObj;
      if (auto err = item.get_object().get(itemObj)) return jsonError("result.messages[]", err);
      static constexpr std::string_view kEntryKeys[] = {"msg", "error"};
      const auto [msg, error] = jsonMembers(itemObj, kEntryKeys);
      std::optional<std::string_view> errorText;
      if (error) {
        std::string_view text;
        if (auto err = error->get_string().get(text)) {
          return jsonError("result.messages[].error", err);
        }
        errorText = text;
      }
      if (Status s = onEntry(msg, errorText); !s.ok()) return s;
    }
    return {};
  });
}

}  // namespace

std::string unreadReadRequest(std::string_view conversationId) {
  JsonWriter w = beginRequest("read", conversationId);
  w.key("peek").boolean(true).key("unread_only").boolean(true).key("fail_offline").boolean(false);
  return endRequest(w);
}

std::string listUnreadRequest() {
  JsonWriter w;
  w.beginObject().key("Method").string("list").key("Params").beginObject().key("Options");
  w.beginObject().key("unread_only").boolean(true);
  return endRequest(w);
}

Result<std::vector<ConversationEntry>> decodeReadReply(std::string& reply) {
  std::vector<ConversationEntry> entries;
  const Status status = forEachReadEntry(
      reply,
      [&](const std::optional<element>& msg, std::optional<std::string_view> error) -> Status {
        ConversationEntry& entry = entries.emplace_back();
        if (msg) {
          auto m = decodeMessageSummary(*msg, "result.messages[].msg");
          if (!m.ok()) return m.error();
          entry.message = std::move(m).value();
        }
        if (error) entry.errorText.emplace(*error);
        return {};
      });
  if (!status.ok()) return status.error();
  return entries;
}

Result<std::vector<UnreadMessage>> decodeUnreadReply(std::string& reply) {
  std::vector<UnreadMessage> unread;
  const Status status = forEachReadEntry(
      reply, [&](const std::optional<element>& msg, std::optional<std::string_view>) -> Status {
        if (!msg) return {};  // an entry the client could not give is nothing to answer
        auto m = decodeMessageSummary(*msg, "result.messages[].msg");
        if (!m.ok()) return m.error();
        UnreadMessage& u = unread.emplace_back();
        u.message = std::move(m).value();
        object msgObj;
        if (msg->get_object().get(msgObj) == simdjson::SUCCESS) {
          static constexpr std::string_view kTimeKeys[] = {"sent_at_ms"};
          if (const auto sentAt = jsonMembers(msgObj, kTimeKeys)[0]) {
            if (auto err = getJsonInteger(*sentAt, u.sentAtMs)) {
              return jsonError("result.messages[].msg.sent_at_ms", err);
            }
          }
        }
        return {};
      });
  if (!status.ok()) return status.error();
  return unread;
}

Result<std::vector<ConversationSummary>> decodeListReply(std::string& reply) {
  std::vector<ConversationSummary> conversations;
  const Status status = decodeReply(reply, [&](const std::optional<element>& result) -> Status {
    if (!result) return {};
    object resultObj;
    if (auto err = result->get_object().get(resultObj)) return jsonError("result", err);
    static constexpr std::string_view kResultKeys[] = {"conversations"};
    const auto listValue = jsonMembers(resultObj, kResultKeys)[0];
    if (!listValue) return {};
    simdjson::dom::array list;
    if (auto err = listValue->get_array().get(list)) return jsonError("result.conversations", err);
    conversations.reserve(list.size());
    for (element item : list) {
      object conv;
      if (auto err = item.get_object().get(conv)) return jsonError("result.conversations[]", err);
      static constexpr std::string_view kConvKeys[] = {"id", "unread", "active_at_ms",
                                                       "member_status"};
      const auto [id, unread, activeAt, memberStatus] = jsonMembers(conv, kConvKeys);
      ConversationSummary& summary = conversations.emplace_back();
      std::string_view text;
      if (id) {
        if (auto err = id->get_string().get(text))
          return jsonError("result.conversations[].id", err);
        summary.id = text;
      }
      if (unread) {
        if (auto err = unread->get_bool().get(summary.unread)) {
          return jsonError("result.conversations[].unread", err);
        }
      }
      if (activeAt) {
        if (auto err = getJsonInteger(*activeAt, summary.activeAtMs)) {
          return jsonError("result.conversations[].active_at_ms", err);
        }
      }
      if (memberStatus) {
        if (auto err = memberStatus->get_string().get(text)) {
          return jsonError("result.conversations[].member_status", err);
        }
        summary.memberStatus.emplace(text);
      }
    }
    return {};
  });
  if (!status.ok()) return status.error();
  return conversations;
}

Status decodePostReply(std::string& reply) {
  return decodeReply(reply, [](const std::optional<element>&) -> Status { return {}; });
}

}  // namespace replybot
