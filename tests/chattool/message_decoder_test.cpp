/*
 * Runs tables of JSON texts through the decoder and compares what comes out. An event line goes
 * through decodeLine, which returns a variant: a ChatMessage to deliver, an Error when a chat
 * message has a member of the wrong type or range, or std::monostate when there is nothing to
 * deliver. Helpers build the lines from a bare msg value, and describe flattens the variant to one
 * string so that a single table can mix the three outcomes. The last test covers the status reply,
 * which has no error outcome: what cannot be used falls back to an empty name or false.
 */
#include "chattool/message_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace replybot {
namespace {

// Decodes `line` the way the reader does: with padding behind it.
ListenLineOutcome decodeLine(const std::string& line) {
  // simdjson may read up to SIMDJSON_PADDING bytes past the end of its input, so these bytes must
  // exist and belong to the string.
  std::string padded = line + std::string(simdjson::SIMDJSON_PADDING, ' ');
  ListenLineDecoder decoder;
  // The view covers the line alone; the padding must not count as content. Both the buffer and the
  // decoder die on return, while the tests go on reading the outcome, so the outcome has to own
  // its text.
  return decoder.decode(std::string_view(padded.data(), line.size()));
}

// msg is spliced in as raw JSON, not quoted or escaped, so a caller can pass an object, a string,
// an array or broken text as the member's value.
std::string chatLine(const std::string& msg) {
  return R"({"type":"chat","source":"remote","msg":)" + msg +
         R"(,"pagination":{"next":"","previous":"","num":0,"last":false}})";
}

// Of all these members only id, conversation_id, sender.username, content.type and
// content.text.body show up in the expected ChatMessage; the others must neither disturb the
// result nor cause an error.
const char* kFullSummary =
    R"({"id":17,"conversation_id":"0000a1b2","channel":{"name":"alice,bot1","public":false,)"
    R"("members_type":"impteamnative","topic_type":"chat"},"sender":{"uid":"u1",)"
    R"("username":"alice","device_id":"d1","device_name":"phone"},"sent_at":1600000000,)"
    R"("sent_at_ms":1600000000000,"content":{"type":"text","text":{"body":"hi <there>",)"
    R"("payments":null,"userMentions":null,"teamMentions":null}},"prev":null,"unread":true,)"
    R"("at_mention_usernames":null,"is_ephemeral":false,"bot_info":null})";

// A missing or null member is no error: it leaves 0 or an empty string, so even an empty object is
// delivered as a message. The second row uses 2^64 - 1, the largest id that fits. A content type
// other than text still delivers, with its type set and its body empty.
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
    // ASSERT rather than EXPECT, because the next line dereferences the pointer, which is null
    // when the outcome holds another alternative.
    ASSERT_NE(m, nullptr) << "msg: " << c.msg;
    EXPECT_EQ(*m, c.expected) << "msg: " << c.msg;
  }
}

// One member of the wrong type turns the whole message into an Error, even if the rest is usable.
// This is where a wrong type differs from null, which counts as absent. The rule also holds for
// the containers: sender, content, text and msg itself must be objects.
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
  // The loop above looks only for the prefix; this pins the full text once. It is made of the
  // member's path from the event's root and simdjson's own wording, so a change of that wording
  // shows up here.
  auto outcome = decodeLine(chatLine(R"({"id":"17"})"));
  EXPECT_EQ(std::get<Error>(outcome).text(),
            "json: cannot decode \"msg.id\": The JSON element does not have the requested type.");
}

// Three kinds of line end as std::monostate: text that is not complete JSON, JSON that is not an
// object with the exact string "chat" as its type, and chat events whose msg is missing or null.
// In the last row the id has the wrong type, yet no Error comes, because msg matters only once the
// type is known to be chat.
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

// What a line comes to, written out: "body=<body>" for a delivered message (its id too when
// not 0), "error=<text>", or "skipped".
std::string describe(const ListenLineOutcome& outcome) {
  if (const auto* m = std::get_if<ChatMessage>(&outcome)) {
    // An id of 0 is left out, so a message whose id was missing or null reads as "body=" with
    // nothing before it.
    return (m->id != 0 ? "id=" + std::to_string(m->id) + " " : "") + "body=" + m->body;
  }
  if (const auto* e = std::get_if<Error>(&outcome)) return "error=" + e->text();
  return "skipped";
}

// Deep texts are long; failure messages show their start.
std::string shown(const std::string& text) {
  return text.size() <= 120 ? text : text.substr(0, 120) + "...";
}

// {"a":{"a":...1...}}, `depth` objects deep.
std::string deepObject(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += R"({"a":)";
  // A depth of 2 gives {"a":{"a":1}}. Each level costs six bytes, so 10000 levels make 60001
  // bytes.
  return out + "1" + std::string(depth, '}');
}

// Lines that are valid JSON however simdjson takes them, and lines that are not.
TEST(ListenLineTest, EveryValidJsonLineIsRead) {
  // Shared by the rows whose number cannot fit an unsigned 64-bit id, from 2^64 upwards and below
  // zero. 1e2 is expected to fail differently: its value would fit, but the exponent makes it a
  // floating-point number, hence the wrong type.
  const std::string outOfRange =
      "error=json: cannot decode \"msg.id\": The JSON number is too large or too small to fit "
      "within the requested type.";
  // body lands between the quotes unescaped, so a row can plant raw bytes, control characters or
  // escapes. more goes in after content is closed and must bring its own leading comma, as in
  // ,"sent_at":01 which becomes a sibling of id and content.
  const auto text = [](const std::string& body, const std::string& more = "") {
    return chatLine(R"({"id":9,"content":{"type":"text","text":{"body":")" + body + "\"}}" + more +
                    "}");
  };
  struct Case {
    std::string line;
    std::string outcome;
  } cases[] = {
      // A byte that is not UTF-8 in a text, one U+FFFD each; an escaped lone surrogate.
      {text("caf\xC3"), "id=9 body=caf\xEF\xBF\xBD"},
      {text("\xE2\x82 \xFF\xC3\xA9"), "id=9 body=\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xC3\xA9"},
      {text("x", ",\"channel\":{\"name\":\"a\xFF\"}"), "id=9 body=x"},
      {text(R"(\ud83d!)"), "id=9 body=\xEF\xBF\xBD!"},
      {text(R"(\ude00\ud83d\ude00)"), "id=9 body=\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // Numbers of any size in members the bot does not read.
      {text("n", R"(,"sent_at":1e400,"sent_at_ms":-1e400,"e_time":1e-400)"), "id=9 body=n"},
      {text("n", R"(,"sent_at":123456789012345678901234567890)"), "id=9 body=n"},
      {text("n", R"(,"prev":[{"id":18446744073709551616}])"), "id=9 body=n"},
      // ... and out of range in the one it reads: that message's decoding error.
      {chatLine(R"({"id":18446744073709551616})"), outOfRange},
      {chatLine(R"({"id":123456789012345678901234567890})"), outOfRange},
      {chatLine(R"({"id":1e400})"), outOfRange},
      {chatLine(R"({"id":-1})"), outOfRange},
      {chatLine(R"({"id":1e2})"),
       "error=json: cannot decode \"msg.id\": The JSON element does not have the requested type."},
      // Deep nesting in a member the bot does not read.
      {text("deep", ",\"bot_info\":" + std::string(2000, '[') + std::string(2000, ']')),
       "id=9 body=deep"},
      {text("deeper", ",\"bot_info\":" + deepObject(10000)), "id=9 body=deeper"},
      {text("deeper", ",\"bot_info\":" + std::string(10000, '[') + std::string(10000, ']')),
       "id=9 body=deeper"},
      // A duplicated key: the last value wins, at every level and for the event's own keys.
      {chatLine(R"({"id":"x","id":5,"content":{"text":{"body":"a","body":"b"}}})"), "id=5 body=b"},
      {chatLine(R"({"id":5,"id":null})"), "body="},
      {chatLine(R"({"content":{"text":{"body":"a"},"text":null}})"), "body="},
      {R"({"type":"wallet","msg":{"id":1},"type":"chat"})", "id=1 body="},
      {R"({"type":"chat","msg":{"id":1},"type":"wallet"})", "skipped"},
      {R"({"type":"chat","msg":{"id":1},"msg":null})", "skipped"},
      {R"({"type":"chat","msg":{"id":1},"msg":{"id":"2"}})",
       "error=json: cannot decode \"msg.id\": The JSON element does not have the requested type."},
      // Not JSON, whatever else the line holds: skipped as before.
      {text("a\tb"), "skipped"},
      {text("\x01\xFF"), "skipped"},
      {"\xEF\xBB\xBF" + text("bom"), "skipped"},
      {text("x") + "\xFF", "skipped"},
      {text("x") + " {}", "skipped"},
      {text(R"(\ud800\uZZZZ)"), "skipped"},
      {text("n", ",\"sent_at\":01"), "skipped"},
      {text("n", ",\"bot_info\":" + std::string(2000, '[') + std::string(1999, ']')), "skipped"},
  };
  for (const auto& c : cases) {
    // EXPECT lets the remaining rows run after a mismatch.
    EXPECT_EQ(describe(decodeLine(c.line)), c.outcome) << "line: " << shown(c.line);
  }
}

// Here a wrong type costs only its own member: a numeric Username gives an empty name and leaves
// LoggedIn true. Keys match by exact case. Text that is not valid JSON as a whole, such as an
// object with trailing words, loses both members, even though they could be read before the fault.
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
      // Valid JSON that simdjson alone would refuse; the last of duplicated keys wins.
      {"{\"Username\":\"b\xC3t\",\"LoggedIn\":true}", "b\xEF\xBF\xBDt", true},
      {R"({"Username":"bot1","LoggedIn":true,"Device":{"id":1e400,"n":123456789012345678901}})",
       "bot1", true},
      {R"({"Username":"bot1","LoggedIn":true,"x":)" + deepObject(3000) + "}", "bot1", true},
      {R"({"Username":"old","Username":"bot1","LoggedIn":true,"LoggedIn":false})", "bot1", false},
      {R"({"Username":"bot1","LoggedIn":false,"LoggedIn":true})", "bot1", true},
      {"\xEF\xBB\xBF{\"Username\":\"bot1\",\"LoggedIn\":true}", "", false},
      {"{\"Username\":\"bot\x01\",\"LoggedIn\":true}", "", false},
  };
  for (const auto& c : cases) {
    // The reply is handed over as a plain string with no padding added, unlike in decodeLine, so
    // decodeStatusReply cannot count on readable bytes behind it.
    const AccountStatus s = decodeStatusReply(c.reply);
    EXPECT_EQ(s.username, c.username) << "reply: " << c.reply;
    EXPECT_EQ(s.loggedIn, c.loggedIn) << "reply: " << c.reply;
  }
}

}  // namespace
}  // namespace replybot
