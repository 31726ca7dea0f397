// Fixtures for the built daemon's peers, shared by the end-to-end tests and the end-to-end
// benchmark: listen lines, read replies, and the requests the peers must receive.
//
// They write the wire formats out literally: the expectations are what the peers must receive
// byte for byte, not what the project's own writer happens to produce. String arguments go
// into JSON strings as they are: pass them escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace replybot::testing {

inline constexpr const char* kBotName = "bot1";
inline constexpr const char* kCompletionPath = "/v1/engines/davinci/completions";
// The prompt's first two lines for bot1, as they appear inside the JSON request body.
inline const std::string kIntroJson =
    "The following is a conversation with an AI assistant named bot1. The assistant is "
    "helpful, creative, clever, and very friendly.\\n\\n";

struct Msg {
  std::uint64_t id = 1;
  std::string conv;
  std::string sender = "alice";
  std::string type = "text";  // content type
  std::string body;
};

// A body goes with any content type, so that only the type tells a text message apart.
inline std::string contentJson(const Msg& m) {
  if (m.type == "reaction") return R"({"type":"reaction","reaction":{"m":1,"b":":+1:"}})";
  return R"({"type":")" + m.type + R"(","text":{"body":")" + m.body + R"("}})";
}

inline std::string summaryJson(const Msg& m) {
  return R"({"id":)" + std::to_string(m.id) + R"(,"conversation_id":")" + m.conv +
         R"(","channel":{"name":"alice,bot1","public":false,"members_type":"impteamnative",)"
         R"("topic_type":"chat"},"sender":{"uid":"u1","username":")" +
         m.sender +
         R"(","device_id":"d1","device_name":"phone"},"sent_at":1600000000,)"
         R"("content":)" +
         contentJson(m) + "}";
}

// One line of `chat api-listen` output, line feed included.
inline std::string listenLine(const Msg& m) {
  return R"({"type":"chat","source":"remote","msg":)" + summaryJson(m) +
         R"(,"pagination":{"next":"","previous":"","num":0,"last":false}})" + "\n";
}

// A read reply's "messages" entries.
inline std::string entry(const Msg& m) {
  return R"({"msg":)" + summaryJson(m) + "}";
}
inline std::string errorEntry(const std::string& text) {
  return R"({"error":")" + text + R"("})";
}
inline std::string readReply(const std::vector<std::string>& entries) {
  std::string out = R"({"result":{"messages":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + R"(],"pagination":{"next":"","previous":"","num":)" +
         std::to_string(entries.size()) + R"(,"last":true}}})" + "\n";
}

// --- What the peers must receive. ---

inline std::string convOption(const std::string& conv) {
  return conv.empty() ? "" : R"(,"conversation_id":")" + conv + "\"";
}
inline std::string readRequest(const std::string& conv) {
  return R"({"Method":"read","Params":{"Options":{"channel":{"name":""})" + convOption(conv) +
         R"(,"peek":false,"unread_only":false,"fail_offline":false}}})";
}
inline std::string sendRequest(const std::string& conv, const std::string& bodyJson) {
  return R"({"Method":"send","Params":{"Options":{"channel":{"name":""})" + convOption(conv) +
         R"(,"Message":{"Body":")" + bodyJson + R"("},"confirm_lumen_send":false}}})";
}
inline std::string reactionRequest(const std::string& conv, std::uint64_t messageId) {
  return R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""})" + convOption(conv) +
         R"(,"Message":{"Body":":-1:"})" +
         (messageId ? R"(,"message_id":)" + std::to_string(messageId) : std::string()) +
         R"(,"confirm_lumen_send":false}}})";
}
// `promptJson` is the prompt after the introduction, already JSON-escaped.
inline std::string completionBody(const std::string& promptJson) {
  return R"({"prompt":[")" + kIntroJson + promptJson +
         R"("],"max_tokens":80,"n":null,"logprobs":null,"echo":false,"stop":["\n"],)"
         R"("presence_penalty":0,"frequency_penalty":0})";
}
inline std::string completionReply(const std::string& textJson) {
  return R"({"id":"cmpl-1","object":"text_completion","created":1589478378,"model":"davinci",)"
         R"("choices":[{"text":")" +
         textJson + R"(","index":0,"logprobs":null,"finish_reason":"stop"}]})";
}

inline std::vector<std::string> apiArgv(const std::string& request) {
  return {"chat", "api", "-m", request};
}

// The last line of the prompt in a completion request body ("alice: q-7"), or "".
inline std::string lastPromptLine(const std::string& body) {
  const auto end = body.find(R"(\n"],"max_tokens")");
  if (end == std::string::npos) return "";
  const auto start = body.rfind("\\n", end - 1);
  return start == std::string::npos ? "" : body.substr(start + 2, end - start - 2);
}

}  // namespace replybot::testing
