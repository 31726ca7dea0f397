#include "chattool/message_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace replybot {
namespace {

// Decodes `line` the way the reader does: with padding behind it.
ListenLineOutcome decodeLine(const std::string& line) {
  std::string padded = line + std::string(simdjson::SIMDJSON_PADDING, ' ');
  ListenLineDecoder decoder;
  return decoder.decode(std::string_view(padded.data(), line.size()));
}

std::string chatLine(const std::string& msg) {
  return R"({"type":"chat","source":"remote","msg":)" + msg +
         R"(,"pagination":{"next":"","previous":"","num":0,"last":false}})";
}

const char* kFullSummary =
    R"({"id":17,"conversation_id":"0000a1b2","channel":{"name":"alice,bot1","public":false,)"
    R"("members_type":"impteamnative","topic_type":"chat"},"sender":{"uid":"u1",)"
    R"("username":"alice","device_id":"d1","device_name":"phone"},"sent_at":1600000000,)"
    R"("sent_at_ms":1600000000000,"content":{"type":"text","text":{"body":"hi <there>",)"
    R"("payments":null,"userMentions":null,"teamMentions":null}},"prev":null,"unread":true,)"
    R"("at_mention_usernames":null,"is_ephemeral":false,"bot_info":null})";

TEST(ListenLineTest, ChatEventsDeliverTheirMessage) {
  struct Case {
    std::string msg;
    ChatMessage expected;
  } cases[] = {
      {kFullSummary, {17, "0000a1b2", "alice", "text", "hi <there>"}},
      {R"({"id":18446744073709551615})", {18446744073709551615u, "", "", "", ""}},
      {R"({"id":3,"content":{"type":"reaction","reaction":{"b":":+1:"}}})",
       {3, "", "", "reaction", ""}},
      {R"({"id":null,"conversation_id":null,"sender":null,"content":{"type":"text","text":null}})",
       {0, "", "", "text", ""}},
      {R"({"sender":{"username":null},"content":{"text":{"body":null}}})", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    auto outcome = decodeLine(chatLine(c.msg));
    auto* m = std::get_if<ChatMessage>(&outcome);
    ASSERT_NE(m, nullptr) << "msg: " << c.msg;
    EXPECT_EQ(*m, c.expected) << "msg: " << c.msg;
  }
}

TEST(ListenLineTest, WrongTypesFailTheWholeSummary) {
  const char* bad[] = {
      R"({"id":"17"})",
      R"({"id":-1})",
      R"({"id":1.5})",
      R"({"id":true})",
      R"({"conversation_id":7})",
      R"({"sender":"alice"})",
      R"({"sender":{"username":["alice"]}})",
      R"({"content":[]})",
      R"({"content":{"type":1}})",
      R"({"content":{"type":"text","text":"hi"}})",
      R"({"content":{"type":"text","text":{"body":{}}}})",
      R"("not an object")",
      R"([])",
  };
  for (const char* msg : bad) {
    auto outcome = decodeLine(chatLine(msg));
    auto* e = std::get_if<Error>(&outcome);
    ASSERT_NE(e, nullptr) << "msg: " << msg;
    EXPECT_NE(e->text().find("json: "), std::string::npos) << e->text();
  }
  auto outcome = decodeLine(chatLine(R"({"id":"17"})"));
  EXPECT_EQ(std::get<Error>(outcome).text(),
            "json: cannot decode \"msg.id\": The JSON element does not have the requested type.");
}

TEST(ListenLineTest, LinesThatDeliverNothing) {
  const std::string silent[] = {
      "",
      "not json",
      R"({"type":"chat","msg":)",  // truncated
      "[1,2]",
      R"("chat")",
      R"({"msg":{"id":1}})",
      R"({"type":null,"msg":{"id":1}})",
      R"({"type":7,"msg":{"id":1}})",
      R"({"type":"Chat","msg":{"id":1}})",
      R"({"type":"chat "})",
      R"({"type":"chat"})",
      R"({"type":"chat","msg":null})",
      R"({"type":"chat","error":"unable to unbox message","source":"remote"})",
      R"({"type":"wallet","notification":{"id":"x"}})",
      R"({"type":"wallet","notification":"garbage"})",
      R"({"type":"chat_conv","conv":{"id":"c1"}})",
      R"({"type":"chat_conv","conv":7})",
      R"({"type":"other","msg":{"id":"bad"}})",
  };
  for (const auto& line : silent) {
    auto outcome = decodeLine(line);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(outcome)) << "line: " << line;
  }
}

TEST(StatusReplyTest, TakesUsernameAndLoggedInLeniently) {
  struct Case {
    std::string reply;
    std::string username;
    bool loggedIn;
  } cases[] = {
      {R"({"Username":"bot1","LoggedIn":true,"Device":{"name":"srv"}})", "bot1", true},
      {R"({"Username":"bot1","LoggedIn":true,"Device":"not an object"})", "bot1", true},
      {R"({"Username":"bot1","LoggedIn":false})", "bot1", false},
      {R"({"Username":7,"LoggedIn":true})", "", true},
      {R"({"Username":"bot1","LoggedIn":"yes"})", "bot1", false},
      {R"({"username":"bot1","loggedIn":true})", "", false},
      {"{\n  \"Username\": \"bot1\",\n  \"LoggedIn\": true\n}\n", "bot1", true},
      {"", "", false},
      {"null", "", false},
      {R"(["bot1"])", "", false},
      {R"({"Username":"bot1","LoggedIn":true} trailing)", "", false},
  };
  for (const auto& c : cases) {
    const AccountStatus s = decodeStatusReply(c.reply);
    EXPECT_EQ(s.username, c.username) << "reply: " << c.reply;
    EXPECT_EQ(s.loggedIn, c.loggedIn) << "reply: " << c.reply;
  }
}

}  // namespace
}  // namespace replybot
