// The built daemon against the stand-in client and a local completion server: what each peer
// receives and what the daemon logs. Completion requests are compared byte for byte; chat
// requests byte for byte once per kind, and read back as the client reads them elsewhere.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <simdjson.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "e2e/bot_harness.h"

namespace replybot::testing {
namespace {

using Call = FakeKeybase::Call;

std::size_t countHeader(const HttpRequest& req, const std::string& name) {
  return static_cast<std::size_t>(
      std::count_if(req.headers.begin(), req.headers.end(),
                    [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; }));
}

// A chat API request as the client reads it. Its exact bytes are pinned where the requests are
// written, and here once per kind; elsewhere what counts is what the daemon asked for: which
// conversation, which text, which message.
struct ChatRequest {
  std::string method;  // or "<...>" saying why the call is no chat API request
  std::optional<std::string> conversationId;
  std::optional<std::string> body;  // Message.Body, unescaped
  std::optional<std::uint64_t> messageId;
  bool operator==(const ChatRequest&) const = default;
};

void PrintTo(const ChatRequest& r, std::ostream* os) {
  *os << "{" << r.method << " conv=" << ::testing::PrintToString(r.conversationId)
      << " body=" << ::testing::PrintToString(r.body)
      << " id=" << ::testing::PrintToString(r.messageId) << "}";
}

ChatRequest decoded(const Call& call) {
  if (call.argv.size() != 4 || call.argv[0] != "chat" || call.argv[1] != "api" ||
      call.argv[2] != "-m") {
    return {.method = "<not one chat api request: " + ::testing::PrintToString(call.argv) + ">"};
  }
  const std::string& request = call.argv[3];
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  std::string_view method;
  if (parser.parse(request).get(doc) != simdjson::SUCCESS ||
      doc["Method"].get(method) != simdjson::SUCCESS) {
    return {.method = "<undecodable: " + request + ">"};
  }
  ChatRequest r{.method = std::string(method)};
  simdjson::dom::element options;
  if (doc.at_pointer("/Params/Options").get(options) != simdjson::SUCCESS) return r;
  // A member that is there with the wrong type makes a request the client would refuse.
  const auto wrongType = [&](const char* member) {
    return ChatRequest{.method =
                           "<" + std::string(member) + " of the wrong type: " + request + ">"};
  };
  simdjson::dom::element member;
  std::string_view text;
  if (options.at_pointer("/conversation_id").get(member) == simdjson::SUCCESS) {
    if (member.get(text) != simdjson::SUCCESS) return wrongType("conversation_id");
    r.conversationId = std::string(text);
  }
  if (options.at_pointer("/Message/Body").get(member) == simdjson::SUCCESS) {
    if (member.get(text) != simdjson::SUCCESS) return wrongType("Message.Body");
    r.body = std::string(text);
  }
  if (options.at_pointer("/message_id").get(member) == simdjson::SUCCESS) {
    std::uint64_t id;
    if (member.get(id) != simdjson::SUCCESS) return wrongType("message_id");
    r.messageId = id;
  }
  return r;
}

ChatRequest sendTo(const std::string& conv, const std::string& text) {
  return {.method = "send", .conversationId = conv, .body = text};
}

// A message without a conversation id or message id gives a request without them.
ChatRequest reactionTo(const std::string& conv, std::uint64_t messageId) {
  return {.method = "reaction",
          .conversationId = conv.empty() ? std::nullopt : std::optional(conv),
          .body = ":-1:",
          .messageId = messageId ? std::optional(messageId) : std::nullopt};
}

class E2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
};

TEST_F(E2eTest, AnswersWithTheConversationOldestFirst) {
  Bot bot([](const HttpRequest&) { return HttpReply::response(200, completionReply(" hello")); },
          {.strayDescriptor = true});
  const Msg incoming{.id = 17, .conv = "0000a1b2", .sender = "user1", .body = "where are you?"};
  // Newest first, as the client lists a conversation.
  bot.keybase.setApiReplyFor(
      "read", "0000a1b2",
      readReply({entry(incoming), entry({.id = 16, .conv = "0000a1b2", .type = "reaction"}),
                 entry({.id = 15, .conv = "0000a1b2", .sender = "bot1", .body = "right here"})}));
  bot.launch();
  bot.feed(listenLine(incoming));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();

  // The client gets the exact bytes of a read and a send here; other tests read them back.
  const auto reads = bot.keybase.apiCalls("read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].argv, apiArgv(readRequest("0000a1b2")));

  const auto requests = bot.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, kCompletionPath);
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(countHeader(req, "Content-Type"), 1u);
  EXPECT_EQ(countHeader(req, "Authorization"), 1u);
  EXPECT_EQ(req.body, completionBody("bot1: right here\\nuser1: where are you?\\n"));

  const auto sends = bot.keybase.apiCalls("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].argv, apiArgv(sendRequest("0000a1b2", " hello")));

  bot.drain();
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
  EXPECT_EQ(bot.server->requestCount(), 1u);

  // The daemon itself was handed a stray descriptor 3 and holds the key in its environment;
  // neither may reach a child.
  const auto calls = bot.keybase.calls();
  EXPECT_EQ(calls.size(), 5u) << "status, listener, the catch-up's list, read, send";
  for (const auto& call : calls) {
    const std::string what = call.argv.empty() ? "" : call.argv.back();
    EXPECT_FALSE(call.keyVar) << what;
    EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << what;
  }
}

// The value of `name` in the environment a process was started with (/proc/PID/environ,
// which later setenv calls do not change); nullopt when it is not there.
std::optional<std::string> startEnvironmentValue(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// The daemon runs without glibc's per-thread caches, set through GLIBC_TUNABLES as it starts
// itself again; a setting of the operator's for their size is kept, and the children get the
// environment the daemon was given, whatever it added for itself.
TEST_F(E2eTest, DaemonRunsWithoutThreadCachesAndChildrenSeeTheTunablesGiven) {
  struct Case {
    const char* name;
    std::optional<std::string> given;  // GLIBC_TUNABLES for the daemon; nullopt: unset
    bool startedAgain;
  };
  const Case cases[] = {
      {"unset", std::nullopt, true},
      {"empty", "", true},
      {"another tunable", "glibc.malloc.mxfast=0", true},
      {"the operator's size", "glibc.malloc.tcache_count=3", false},
  };
  const char* const outer = std::getenv("GLIBC_TUNABLES");
  const std::optional<std::string> saved = outer ? std::optional<std::string>(outer) : std::nullopt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness passes the test's own environment on: the case's value goes in there.
    if (c.given) {
      setenv("GLIBC_TUNABLES", c.given->c_str(), 1);
    } else {
      unsetenv("GLIBC_TUNABLES");
    }
    Bot bot(echoLastLine);
    bot.launch();
    const Msg m{.id = 1, .conv = "c1", .sender = "alice", .body = "hi"};
    scriptConversation(bot, m);
    bot.feed(listenLine(m));
    ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
    // What the daemon runs with, from the environment of its second start. The setting comes
    // first: glibc cuts the value it was given at the first ':' as it reads it.
    const pid_t daemon = bot.daemon->pid();
    const auto runsWith = startEnvironmentValue(daemon, "GLIBC_TUNABLES").value_or("");
    if (c.startedAgain) {
      EXPECT_EQ(runsWith.rfind("glibc.malloc.tcache_count=0", 0), 0u) << runsWith;
      EXPECT_NE(startEnvironmentValue(daemon, "REPLYBOT_GLIBC_TUNABLES_BEFORE"), std::nullopt);
    } else {
      EXPECT_EQ(runsWith, c.given.value_or(""));
      EXPECT_EQ(startEnvironmentValue(daemon, "REPLYBOT_GLIBC_TUNABLES_BEFORE"), std::nullopt);
    }
    const pid_t listener = bot.keybase.listenerPid();
    EXPECT_EQ(startEnvironmentValue(listener, "GLIBC_TUNABLES"), c.given);
    EXPECT_EQ(startEnvironmentValue(listener, "REPLYBOT_GLIBC_TUNABLES_BEFORE"), std::nullopt);
    bot.drain();
    EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
  }
  if (saved) {
    setenv("GLIBC_TUNABLES", saved->c_str(), 1);
  } else {
    unsetenv("GLIBC_TUNABLES");
  }
}

TEST_F(E2eTest, PromptIsEscapedAndTheReplyPostedUnchanged) {
  // As JSON string contents: the fixture side and the expected request side.
  const std::string historyBody = R"(a \"q\" \\ <b>&amp;</b>\t\r\u0001\u001F\u2028 é/)";
  const std::string promptLine =
      R"(alice: a \"q\" \\ \u003cb\u003e\u0026amp;\u003c/b\u003e\t\r\u0001\u001f\u2028 é/\n)";
  // The completion's text as the service escapes it, and the text that must be posted.
  const std::string replyText = R"(  <b>\"x\"</b> & \u2029 é \\ )";
  const std::string postedText = "  <b>\"x\"</b> & \xE2\x80\xA9 é \\ ";

  Bot bot([&](const HttpRequest& req) {
    return HttpReply::response(
        200, completionReply(contains(req.body, "alice: a ") ? replyText : std::string()));
  });
  const Msg special{.id = 3, .conv = "esc", .body = historyBody};
  const Msg blank{.id = 4, .conv = "blank", .sender = "bob", .body = "say nothing"};
  scriptConversation(bot, special);
  scriptConversation(bot, blank);
  bot.launch();
  bot.feed(listenLine(special) + listenLine(blank));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  ASSERT_TRUE(bot.waitForApiCalls("reaction", 1)) << bot.describe();

  std::vector<std::string> bodies;
  for (const auto& r : bot.server->requests()) bodies.push_back(r.body);
  EXPECT_EQ(sorted(bodies),
            sorted(std::vector<std::string>{completionBody(promptLine),
                                            completionBody("bob: say nothing\\n")}));

  const auto sends = bot.apiCallsByConversation("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(decoded(sends.at("esc").at(0)), sendTo("esc", postedText));
  EXPECT_EQ(sends.count("blank"), 0u) << "an empty completion is no reply";
  EXPECT_EQ(decoded(bot.keybase.apiCalls("reaction").at(0)), reactionTo("blank", 4));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{"completion returned an empty text"});
}

TEST_F(E2eTest, CompletionTextWithBrokenCharactersIsPostedWithReplacements) {
  // A compatible server that cuts a character at a token boundary: "é" without its second
  // byte, and an emoji's escaped high surrogate without the low one.
  Bot bot([](const HttpRequest&) {
    return HttpReply::response(200, completionReply("caf\xC3 ok \\ud83d!"));
  });
  const Msg incoming{.id = 5, .conv = "cut", .body = "order?"};
  scriptConversation(bot, incoming);
  bot.launch();
  bot.feed(listenLine(incoming));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();

  const auto sends = bot.keybase.apiCalls("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].argv, apiArgv(sendRequest("cut", "caf\xEF\xBF\xBD ok \xEF\xBF\xBD!")));
  bot.drain();
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(E2eTest, HistoryIsTheFirstTwentyEntriesWrittenOldestFirst) {
  // Each conversation's read reply, newest first, and the prompt lines it must give.
  struct Case {
    std::string conv;
    std::vector<std::string> entries;
    std::string lines;
  };
  std::vector<Case> cases;
  const auto text = [](const std::string& conv, int i) {
    return Msg{.id = static_cast<std::uint64_t>(100 - i),
               .conv = conv,
               .sender = "u" + std::to_string(i % 3),
               .body = conv + "-" + std::to_string(i)};
  };
  const auto line = [](const Msg& m) { return m.sender + ": " + m.body + "\\n"; };
  {
    Case c{"thirty", {}, ""};
    for (int i = 0; i < 30; ++i) c.entries.push_back(entry(text(c.conv, i)));
    for (int i = 19; i >= 0; --i) c.lines += line(text(c.conv, i));
    cases.push_back(c);
  }
  {
    // Five non-text entries inside the window use up their places: 15 lines, and the texts
    // after the 20th entry stay out.
    Case c{"mixed", {}, ""};
    const std::set<int> nonText = {1, 5, 8, 13, 19};
    const char* types[] = {"reaction", "edit", "attachment", "delete", "reaction"};
    int t = 0;
    for (int i = 0; i < 26; ++i) {
      if (nonText.count(i)) {
        c.entries.push_back(entry({.id = 1, .conv = c.conv, .type = types[t++], .body = "x"}));
      } else {
        c.entries.push_back(entry(text(c.conv, i)));
      }
    }
    for (int i = 19; i >= 0; --i) {
      if (!nonText.count(i)) c.lines += line(text(c.conv, i));
    }
    cases.push_back(c);
  }
  {
    // An entry holding only an error writes nothing and still counts: entry 20 stays out.
    Case c{"errors", {}, ""};
    for (int i = 0; i < 21; ++i) {
      c.entries.push_back(i == 3 ? errorEntry("unable to decrypt") : entry(text(c.conv, i)));
    }
    for (int i = 19; i >= 0; --i) {
      if (i != 3) c.lines += line(text(c.conv, i));
    }
    cases.push_back(c);
  }
  {
    Case c{"short", {entry(text("short", 0)), entry(text("short", 1))}, ""};
    c.lines = line(text("short", 1)) + line(text("short", 0));
    cases.push_back(c);
  }

  Bot bot(echoLastLine);
  std::string lines;
  for (const auto& c : cases) {
    bot.keybase.setApiReplyFor("read", c.conv, readReply(c.entries));
    lines += listenLine({.id = 1000, .conv = c.conv, .body = "now"});
  }
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("send", cases.size())) << bot.describe();

  std::vector<std::string> bodies, expected;
  for (const auto& r : bot.server->requests()) bodies.push_back(r.body);
  for (const auto& c : cases) expected.push_back(completionBody(c.lines));
  EXPECT_EQ(sorted(bodies), sorted(expected));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(E2eTest, OwnMessagesAndNonTextContentAreIgnoredSilently) {
  Bot bot(echoLastLine);
  struct Case {
    Msg m;
    bool answered;
  } cases[] = {
      {{.id = 1, .conv = "own", .sender = "bot1", .body = "my own words"}, false},
      // The comparison is byte for byte: another spelling is another user.
      {{.id = 2, .conv = "case", .sender = "Bot1", .body = "not quite you"}, true},
      {{.id = 3, .conv = "reaction", .type = "reaction"}, false},
      {{.id = 4, .conv = "upper", .type = "TEXT", .body = "shouting"}, false},
      {{.id = 5, .conv = "edit", .type = "edit", .body = "changed"}, false},
      {{.id = 6, .conv = "attachment", .type = "attachment", .body = "file"}, false},
      // Last, so that by its answer the runs of the others have long had their chance.
      {{.id = 7, .conv = "sentinel", .body = "anyone?"}, true},
  };
  std::string lines;
  std::set<std::string> answered;
  for (const auto& c : cases) {
    scriptConversation(bot, c.m);
    lines += listenLine(c.m);
    if (c.answered) answered.insert(c.m.conv);
  }
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("send", answered.size())) << bot.describe();
  bot.drain();

  std::set<std::string> read, sent;
  for (const auto& [conv, calls] : bot.apiCallsByConversation("read")) read.insert(conv);
  for (const auto& [conv, calls] : bot.apiCallsByConversation("send")) sent.insert(conv);
  EXPECT_EQ(read, answered);
  EXPECT_EQ(sent, answered);
  EXPECT_EQ(bot.keybase.apiCalls("send").size(), answered.size());
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(E2eTest, UndecodableListenLinesAreLoggedOthersSkippedSilently) {
  Bot bot(echoLastLine);
  const Msg good{.id = 9, .conv = "after", .body = "still there?"};
  scriptConversation(bot, good);
  std::string badId = listenLine({.id = 7, .conv = "badid"});
  badId.replace(badId.find(R"("id":7)"), 6, R"("id":"7")");
  const std::string lines =
      badId + "this is not json\n" + R"({"source":"remote","msg":{"id":1}})" + "\n" +
      R"({"type":7,"msg":{"id":1}})" + "\n" + R"({"type":"notification","msg":{"id":1}})" + "\n" +
      R"({"type":"chat","source":"remote"})" + "\n" + "\n" + R"({"type":"chat","pad":")" +
      std::string(70000, 'x') + "\"}\n" + listenLine(good);
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << "the line after the long one must be read";
  auto texts = bot.waitForLogTexts(2);
  bot.drain();
  texts = sorted(bot.logTexts());
  ASSERT_EQ(texts.size(), 2u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0],
            R"(json: cannot decode "msg.id": The JSON element does not have the requested type.)");
  EXPECT_TRUE(contains(texts[1], "65536")) << texts[1];
  EXPECT_EQ(bot.keybase.apiCalls("read").size(), 1u);
}

TEST_F(E2eTest, CompletionFailuresAreLoggedOnceThenReactedTo) {
  struct Case {
    std::string conv;  // also the marker the server answers by; "" for a message without ids
    std::uint64_t id;
    int status;
    std::string body;
    std::string log;  // the whole log text, or its start when `prefixOnly`
    bool prefixOnly = false;
  };
  const std::string key = kKey;
  const std::vector<Case> cases = {
      {"nf404", 40, 404,
       R"({"error":{"message":"The model `davinci` does not exist","type":"invalid_request_error","param":null,"code":"model_not_found"}})",
       "[404:invalid_request_error] The model `davinci` does not exist"},
      {"rl429", 41, 429,
       R"({"error":{"message":"Rate limit reached for requests","type":"requests","param":null,"code":null}})",
       "[429:requests] Rate limit reached for requests"},
      {"plain500", 42, 500, "upstream exploded", "[500:Unexpected] upstream exploded"},
      {"garbage200", 43, 200, "<html>oops</html>", "invalid json response: ", true},
      {"empty200", 44, 200,
       R"({"id":"cmpl-2","object":"text_completion","created":1,"model":"davinci","choices":[]})",
       "completion returned no choices"},
      // The service quotes the key back; the log must not.
      {"key401", 45, 401,
       R"({"error":{"message":"Incorrect API key provided: )" + key +
           R"(.","type":"invalid_request_error","param":null,"code":"invalid_api_key"}})",
       "[401:invalid_request_error] Incorrect API key provided: ", true},
      {"", 0, 503, "no history", "[503:Unexpected] no history"},
  };
  Bot bot([&](const HttpRequest& req) {
    for (const auto& c : cases) {
      if (!c.conv.empty() && contains(req.body, "marker-" + c.conv)) {
        return HttpReply::response(c.status, c.body);
      }
    }
    return HttpReply::response(503, "no history", {"Content-Type: text/plain"});
  });
  // With reactions never answering, a run that reacted before logging would never log: the
  // log lines arriving at all shows the order.
  bot.keybase.setApiHang("reaction", true);
  std::string lines;
  for (const auto& c : cases) {
    const Msg m{.id = c.id, .conv = c.conv, .body = "marker-" + c.conv};
    if (!c.conv.empty()) scriptConversation(bot, m);
    lines += listenLine(m);
  }
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("reaction", cases.size())) << bot.describe();
  bot.waitForLogTexts(cases.size());
  quietPeriod();

  const auto texts = bot.logTexts();
  EXPECT_EQ(texts.size(), cases.size()) << ::testing::PrintToString(texts);
  for (const auto& c : cases) {
    const auto matches = std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
      return c.prefixOnly ? t.rfind(c.log, 0) == 0 && t.size() > c.log.size() : t == c.log;
    });
    EXPECT_EQ(matches, 1) << "case " << c.conv << ": " << ::testing::PrintToString(texts);
  }
  for (const auto& t : texts) EXPECT_FALSE(contains(t, key)) << t;

  const auto reactions = bot.apiCallsByConversation("reaction");
  for (const auto& c : cases) {
    ASSERT_EQ(reactions.count(c.conv), 1u) << "case " << c.conv;
    const auto& calls = reactions.at(c.conv);
    ASSERT_EQ(calls.size(), 1u) << "case " << c.conv;
    EXPECT_EQ(decoded(calls[0]), reactionTo(c.conv, c.id)) << "case " << c.conv;
  }
  for (const auto& read : bot.keybase.apiCalls("read")) {
    if (read.conversationId.empty()) {
      EXPECT_EQ(decoded(read), ChatRequest{.method = "read"});
    }
  }
  EXPECT_TRUE(bot.keybase.apiCalls("send").empty());
}

TEST_F(E2eTest, TransportFailuresAreLoggedOnceThenReactedTo) {
  // A port that was just in use and is closed now: connecting is refused.
  std::string closedUrl;
  {
    auto probe = HttpTestServer::start([](const HttpRequest&) { return HttpReply::hang(); });
    ASSERT_TRUE(probe.ok());
    closedUrl = probe.value()->baseUrl();
  }
  struct Case {
    std::string name;
    BotOptions options;
    std::vector<std::string> logParts;
  } cases[] = {
      {"connection refused",
       {.baseUrl = closedUrl + "/v1"},
       {"Failed to connect to 127.0.0.1 port " + closedUrl.substr(closedUrl.rfind(':') + 1)}},
      // HTTPS with a certificate nobody trusts: the daemon must refuse it.
      {"untrusted certificate", {.tls = true, .trustTestCa = false}, {"SSL certificate problem"}},
  };
  for (auto& c : cases) {
    Bot bot(echoLastLine, c.options);
    const Msg m{.id = 77, .conv = "t", .body = "hello?"};
    scriptConversation(bot, m);
    bot.launch();
    bot.feed(listenLine(m));
    ASSERT_TRUE(bot.waitForApiCalls("reaction", 1)) << c.name;
    bot.drain();
    const auto texts = bot.logTexts();
    ASSERT_EQ(texts.size(), 1u) << c.name << ": " << ::testing::PrintToString(texts);
    for (const auto& part : c.logParts) EXPECT_TRUE(contains(texts[0], part)) << texts[0];
    // The exact bytes of a reaction, once.
    EXPECT_EQ(bot.keybase.apiCalls("reaction").at(0).argv, apiArgv(reactionRequest("t", 77)));
    EXPECT_TRUE(bot.keybase.apiCalls("send").empty()) << c.name;
  }
}

TEST_F(E2eTest, AnswersOverHttpsWithTheTrustedTestAuthority) {
  Bot bot(echoLastLine, {.tls = true});
  const Msg m{.id = 5, .conv = "secure", .body = "over tls"};
  scriptConversation(bot, m);
  bot.launch();
  bot.feed(listenLine(m));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1))
      << ::testing::PrintToString(bot.logTexts()) << bot.describe();
  const auto requests = bot.server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kCompletionPath);
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(requests[0].body, completionBody("alice: over tls\\n"));
  EXPECT_EQ(decoded(bot.keybase.apiCalls("send").at(0)), sendTo("secure", "re alice: over tls"));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(E2eTest, ReadFailuresAreLoggedAndTheRunStops) {
  struct Case {
    std::string conv;
    std::string reply;
    int exitCode;
    std::string log;
  } cases[] = {
      {"exit1", R"({"result":{"messages":[]}})", 1, "read exit1: exit status 1"},
      {"apierror", R"({"error":{"code":2623,"message":"conversation not found"}})", 0,
       "read apierror: conversation not found"},
      {"notjson", "Segmentation fault\n", 0, ""},
  };
  Bot bot(echoLastLine);
  std::string lines;
  for (const auto& c : cases) {
    bot.keybase.setApiReplyFor("read", c.conv, c.reply, c.exitCode);
    lines += listenLine({.id = 3, .conv = c.conv, .body = "x"});
  }
  const Msg sentinel{.id = 4, .conv = "fine", .body = "and you?"};
  scriptConversation(bot, sentinel);
  bot.launch();
  bot.feed(lines + listenLine(sentinel));
  ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << bot.describe();
  bot.waitForLogTexts(std::size(cases));
  bot.drain();

  const auto texts = bot.logTexts();
  ASSERT_EQ(texts.size(), std::size(cases)) << ::testing::PrintToString(texts);
  for (const auto& c : cases) {
    if (c.log.empty()) continue;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), c.log), 1) << c.conv;
  }
  const auto requests = bot.server->requests();
  ASSERT_EQ(requests.size(), 1u) << "only the sentinel reaches the completion service";
  EXPECT_EQ(requests[0].body, completionBody("alice: and you?\\n"));
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.keybase.apiCalls("send").size(), 1u);
}

// Each failed post is said in one line that names what failed: the chat API's error object,
// a child that fails, and a reply too long for one exec argument.
TEST_F(E2eTest, FailedPostsAreLoggedOnceEach) {
  const std::string tooLong(140000, 'x');
  Bot bot([&](const HttpRequest& req) {
    if (contains(req.body, "fail me")) return HttpReply::response(500, "down");
    if (contains(req.body, "too long")) return HttpReply::response(200, completionReply(tooLong));
    return HttpReply::response(200, completionReply("ok"));
  });
  const std::string apiError = R"({"error":{"code":5,"message":"post refused"}})";
  bot.keybase.setApiReplyFor("send", "sendexit", "", 1);
  bot.keybase.setApiReplyFor("send", "senderror", apiError);
  bot.keybase.setApiReplyFor("reaction", "reactexit", "", 1);
  bot.keybase.setApiReplyFor("reaction", "reacterror", apiError);
  const std::vector<Msg> msgs = {{.id = 1, .conv = "sendexit", .body = "a"},
                                 {.id = 2, .conv = "senderror", .body = "b"},
                                 {.id = 3, .conv = "reactexit", .body = "fail me"},
                                 {.id = 4, .conv = "reacterror", .body = "fail me"},
                                 {.id = 5, .conv = "toolong", .body = "too long"}};
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.waitForApiCalls("send", 2)) << bot.describe();
  ASSERT_TRUE(bot.waitForApiCalls("reaction", 2)) << bot.describe();
  auto texts = sorted(bot.waitForLogTexts(7));
  bot.drain();
  EXPECT_EQ(sorted(bot.logTexts()), texts) << "one line per failure, no more";
  ASSERT_EQ(texts.size(), 7u) << ::testing::PrintToString(texts);
  // What failed, why, and the size of what was refused (the whole request, a little more
  // than the text).
  const std::string e2big = "send: start keybase: Argument list too long (arguments of ";
  EXPECT_EQ(texts[6].substr(0, e2big.size()), e2big) << texts[6];
  EXPECT_GT(std::atoll(texts[6].c_str() + std::min(e2big.size(), texts[6].size())), 140000)
      << texts[6];
  texts.pop_back();
  EXPECT_EQ(texts, (std::vector<std::string>{"[500:Unexpected] down", "[500:Unexpected] down",
                                             "reaction: exit status 1", "reaction: post refused",
                                             "send: exit status 1", "send: post refused"}));
  EXPECT_EQ(bot.apiCallsByConversation("send").count("toolong"), 0u)
      << "a text too long for one argument never reaches the client";
}

// One line per report: a text that ends in a line feed gets no second one, a text with line
// ends and tabs inside (a server's HTML page) has them escaped, and the lines of failures
// logged at the same moment by many runs never run into each other.
TEST_F(E2eTest, LogLinesAreWholeAndOneLineEach) {
  const std::string longText(3000, 'x');
  Bot bot([&](const HttpRequest& req) {
    const std::vector<std::string> plain = {"Content-Type: text/plain"};
    if (contains(req.body, "trailing")) return HttpReply::response(500, "ends in a feed\n", plain);
    if (contains(req.body, "inside")) {
      return HttpReply::response(500, "<html>\r\n\t<h1>first</h1>\nsecond", plain);
    }
    return HttpReply::response(500, longText, plain).held();
  });
  std::vector<Msg> msgs = {{.id = 1, .conv = "trailing", .body = "trailing"},
                           {.id = 2, .conv = "inside", .body = "inside"}};
  constexpr int kAtOnce = 40;
  for (int i = 0; i < kAtOnce; ++i) {
    msgs.push_back({.id = 10u + i, .conv = "many" + std::to_string(i), .body = "many"});
  }
  const std::string lines = scriptConversations(bot, msgs);
  bot.launch();
  bot.feed(lines);
  ASSERT_TRUE(bot.server->waitForHeld(kAtOnce, kWait)) << bot.describe();
  bot.server->releaseHeld();  // all of them fail at once
  ASSERT_TRUE(bot.waitForApiCalls("reaction", msgs.size())) << bot.describe();
  ASSERT_TRUE(bot.daemon->waitForLines(kAtOnce + 2, kWait)) << bot.describe();

  bot.daemon->kill();
  const auto out = bot.daemon->lines();
  bot.daemon.reset();  // its lines are checked here, also those that are no log lines
  const auto text = [](const std::string& line) {
    const auto at = line.find(" KEYBASE: ");
    return at == std::string::npos ? "<not a log line> " + line : line.substr(at + 10);
  };
  int endsInFeed = 0, inside = 0, many = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string t = text(out[i].text);
    if (t == "[500:Unexpected] ends in a feed") {
      ++endsInFeed;
    } else if (t == "[500:Unexpected] <html>\\r\\n\\t<h1>first</h1>\\nsecond") {
      ++inside;
    } else if (t == "[500:Unexpected] " + longText) {
      ++many;
    } else {
      ADD_FAILURE() << "unexpected output line: " << out[i].text.substr(0, 200);
    }
  }
  EXPECT_EQ(endsInFeed, 1);
  EXPECT_EQ(inside, 1);
  EXPECT_EQ(many, kAtOnce);
}

TEST_F(E2eTest, StartupWithoutKeyOrAccountExitsWithOneLine) {
  TempDir tmp;
  const std::string emptyFile = tmp.write("empty", "");
  const std::string newlineOnly = tmp.write("newline", "\n");
  const std::string injection = tmp.write("injection", "sk-FILEKEY\nX-Injected: yes");
  const std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string loggedIn = R"({"Username":"bot1","LoggedIn":true})";
  const std::vector<std::string> key{std::string("OPENAI_API_KEY=") + kKey};
  const std::string client = "the Keybase client is not available or not logged in: ";
  const std::string badUrl = "OPENAI_BASE_URL is not an absolute http or https URL with a host: ";
  struct Case {
    std::string name;
    std::vector<std::string> keySettings;
    std::string status;
    int statusExit;
    std::string mustName;  // the setting the line must name, if any
    std::string exact;     // the whole text, where it is fixed
    std::optional<std::string> baseUrl;
    std::optional<std::string> path;
  } cases[] = {
      {"no key at all", {}, loggedIn, 0, "OPENAI_API_KEY"},
      {"empty key, no file", {"OPENAI_API_KEY="}, loggedIn, 0, "OPENAI_API_KEY"},
      {"key file missing",
       {"OPENAI_API_KEY_FILE=" + tmp.path() + "/none"},
       loggedIn,
       0,
       "OPENAI_API_KEY_FILE"},
      {"key file empty", {"OPENAI_API_KEY_FILE=" + emptyFile}, loggedIn, 0, "OPENAI_API_KEY_FILE"},
      {"key file only a line end",
       {"OPENAI_API_KEY_FILE=" + newlineOnly},
       loggedIn,
       0,
       "OPENAI_API_KEY_FILE"},
      {"key file is a folder",
       {"OPENAI_API_KEY_FILE=" + tmp.path()},
       loggedIn,
       0,
       "",
       "OPENAI_API_KEY_FILE " + tmp.path() + " is not a regular file"},
      // Endless, and a device: refused before it is read.
      {"key file without end",
       {"OPENAI_API_KEY_FILE=/dev/zero"},
       loggedIn,
       0,
       "",
       "OPENAI_API_KEY_FILE /dev/zero is not a regular file"},
      // Nobody ever writes it: opening or reading it would wait for ever.
      {"key file a FIFO",
       {"OPENAI_API_KEY_FILE=" + fifo},
       loggedIn,
       0,
       "",
       "OPENAI_API_KEY_FILE " + fifo + " is not a regular file"},
      // The completion service would receive a header of the file's choosing.
      {"key file with a header after the key",
       {"OPENAI_API_KEY_FILE=" + injection},
       loggedIn,
       0,
       "",
       "the key in OPENAI_API_KEY_FILE holds a blank or a control character"},
      {"not logged in", key, R"({"Username":"bot1","LoggedIn":false})", 0, "",
       client + "keybase status: not logged in"},
      {"status fails", key, loggedIn, 1, "", client + "keybase status: exit status 1"},
      {"status not json", key, "not json", 0, "", client + "keybase status: not logged in"},
      {"no username", key, R"({"LoggedIn":true})", 0, "",
       client + "keybase status: no username in its reply"},
      {"no keybase on PATH", key, loggedIn, 0, "",
       client + "start keybase: No such file or directory", std::nullopt, tmp.path()},
      {"base address not a URL", key, loggedIn, 0, "", badUrl + "\"not a url\"", "not a url"},
      {"base address of another scheme", key, loggedIn, 0, "", badUrl + "\"ftp://x/v1\"",
       "ftp://x/v1"},
      {"base address without a host", key, loggedIn, 0, "", badUrl + "\"http://\"", "http://"},
      {"base address with a bad port", key, loggedIn, 0, "",
       "OPENAI_BASE_URL has a port that is not a number from 0 to 65535: "
       "\"http://127.0.0.1:99999/v1\"",
       "http://127.0.0.1:99999/v1"},
      // Each of these three was once taken, and then failed or misdirected every request.
      {"base address with an empty host", key, loggedIn, 0, "", badUrl + "\"http:///v1\"",
       "http:///v1"},
      {"base address with a query", key, loggedIn, 0, "",
       "OPENAI_BASE_URL has a query, which would stand in front of /engines/davinci/completions: "
       "\"http://127.0.0.1:8080/v1?api-version=2\"",
       "http://127.0.0.1:8080/v1?api-version=2"},
      {"base address with a fragment", key, loggedIn, 0, "",
       "OPENAI_BASE_URL has a fragment, which is never sent and would cut off "
       "/engines/davinci/completions: \"http://127.0.0.1:8080/v1#frag\"",
       "http://127.0.0.1:8080/v1#frag"},
      {"base address with a password and a bad port", key, loggedIn, 0, "",
       "OPENAI_BASE_URL has a port that is not a number from 0 to 65535: "
       "\"http://***@127.0.0.1:99999/v1\"",
       "http://bob:hunter2@127.0.0.1:99999/v1"},
  };
  for (const auto& c : cases) {
    // Local time must be used for the stamp: a zone far from UTC, given as a POSIX rule so
    // that no time zone database is needed.
    Bot bot(echoLastLine, {.baseUrl = c.baseUrl,
                           .keySettings = c.keySettings,
                           .extraEnvironment = {"TZ=XXX-5:45"},
                           .path = c.path});
    bot.keybase.setStatus(c.status, c.statusExit);
    bot.launch(/*waitForListener=*/false);
    const auto status = bot.daemon->waitForExit(kWait);
    ASSERT_TRUE(status.has_value()) << c.name << ": still running";
    EXPECT_EQ(*status, 1) << c.name;
    const auto lines = bot.daemon->lines();
    ASSERT_EQ(lines.size(), 1u) << c.name << ": " << ::testing::PrintToString(bot.logTexts());
    const auto text = logText(lines[0].text);
    ASSERT_TRUE(text.has_value()) << c.name << ": not a log line: " << lines[0].text;
    if (!c.mustName.empty()) {
      EXPECT_TRUE(contains(*text, c.mustName)) << c.name << ": " << *text;
    }
    if (!c.exact.empty()) {
      EXPECT_EQ(*text, c.exact) << c.name;
    }
    EXPECT_FALSE(contains(*text, kKey)) << c.name;
    EXPECT_FALSE(contains(*text, "sk-FILEKEY")) << c.name;

    const auto stamp = logStamp(lines[0].text).value();
    tm t{};
    t.tm_year = stamp.year - 1900;
    t.tm_mon = stamp.month - 1;
    t.tm_mday = stamp.day;
    t.tm_hour = stamp.hour;
    t.tm_min = stamp.minute;
    t.tm_sec = stamp.second;
    const long long shown = timegm(&t);
    const long long expected = time(nullptr) + 5 * 3600 + 45 * 60;
    EXPECT_LE(std::llabs(shown - expected), 60) << c.name << ": " << lines[0].text;

    EXPECT_EQ(bot.keybase.listenerStarts(), 0) << c.name;
    EXPECT_EQ(bot.server->requestCount(), 0u) << c.name;
  }
}

TEST_F(E2eTest, KeyComesFromTheEnvironmentOrElseTheKeyFile) {
  TempDir tmp;
  const std::string withNewline = tmp.write("k1", "sk-from-file\n");
  const std::string bare = tmp.write("k2", "sk-bare-file");
  struct Case {
    std::vector<std::string> keySettings;
    std::string bearer;
  } cases[] = {
      {{"OPENAI_API_KEY_FILE=" + withNewline}, "Bearer sk-from-file"},
      {{"OPENAI_API_KEY=", "OPENAI_API_KEY_FILE=" + bare}, "Bearer sk-bare-file"},
      {{"OPENAI_API_KEY=sk-env", "OPENAI_API_KEY_FILE=" + withNewline}, "Bearer sk-env"},
  };
  for (const auto& c : cases) {
    Bot bot(echoLastLine, {.keySettings = c.keySettings});
    const Msg m{.id = 1, .conv = "k", .body = "key?"};
    scriptConversation(bot, m);
    bot.launch();
    bot.feed(listenLine(m));
    ASSERT_TRUE(bot.waitForApiCalls("send", 1)) << c.bearer;
    EXPECT_EQ(bot.server->requests().at(0).header("Authorization"), c.bearer);
    for (const auto& call : bot.keybase.calls()) EXPECT_FALSE(call.keyVar) << c.bearer;
    EXPECT_EQ(bot.logTexts(), std::vector<std::string>{}) << c.bearer;
  }
}

// Under a service manager every problem found only after a restart costs another one.
TEST_F(E2eTest, StartupNamesEveryProblemAtOnce) {
  TempDir tmp;
  const std::string injection = tmp.write("injection", "sk-FILEKEY\nX-Injected: yes");
  Bot bot(echoLastLine, {.baseUrl = "http://127.0.0.1:99999/v1",
                         .keySettings = {{"OPENAI_API_KEY_FILE=" + injection}}});
  bot.keybase.setStatus("", 1);
  bot.launch(/*waitForListener=*/false);
  const auto status = bot.daemon->waitForExit(kWait);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(bot.logTexts(),
            (std::vector<std::string>{
                "the key in OPENAI_API_KEY_FILE holds a blank or a control character",
                "OPENAI_BASE_URL has a port that is not a number from 0 to 65535: "
                "\"http://127.0.0.1:99999/v1\"",
                "the Keybase client is not available or not logged in: keybase status: exit "
                "status 1"}));
  EXPECT_EQ(bot.keybase.listenerStarts(), 0);
}

// A base address that is likely a slip is told in one line, and the daemon goes on: it listens,
// and stops normally.
TEST_F(E2eTest, StartupNoticesAreOneLineEachAndTheDaemonRuns) {
  struct Case {
    std::string baseUrl;  // "" stands for unset
    std::string notice;
  } cases[] = {
      {"", "OPENAI_BASE_URL is not set: using the default address, https://api.openai.com/v1"},
      {"http://127.0.0.1:8080/v1/",
       "OPENAI_BASE_URL ends in \"/\": requests go to "
       "\"http://127.0.0.1:8080/v1//engines/davinci/completions\""},
      {"http://bob:hunter2@127.0.0.1:8080/v1/",
       "OPENAI_BASE_URL ends in \"/\": requests go to "
       "\"http://***@127.0.0.1:8080/v1//engines/davinci/completions\""},
  };
  for (const auto& c : cases) {
    Bot bot(echoLastLine, {.baseUrl = c.baseUrl});
    bot.launch();  // the listener runs
    ASSERT_EQ(bot.waitForLogTexts(1), std::vector<std::string>{c.notice}) << c.baseUrl;
    bot.drain();
    EXPECT_EQ(bot.logTexts(), std::vector<std::string>{c.notice}) << "one line, " << c.baseUrl;
  }
}

// The journal's stream as the daemon's standard error: a stream socket, named in
// JOURNAL_STREAM or not. Returns what the daemon wrote there before it exited.
std::string startupOutputOnASocket(const std::string& journalStreamOf) {
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::vector<std::string> env = {"PATH=/nonexistent", "OPENAI_API_KEY="};
  if (!journalStreamOf.empty()) {
    struct stat st;
    EXPECT_EQ(fstat(sv[journalStreamOf == "the other end" ? 0 : 1], &st), 0);
    env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(REPLYBOT_EXECUTABLE), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {  // only async-signal-safe calls until exec
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(sv[1], 2);
    execve(REPLYBOT_EXECUTABLE, argv, envp.data());
    _exit(127);
  }
  close(sv[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{sv[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(sv[0]);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  return out;
}

TEST_F(E2eTest, EveryLineToTheJournalCarriesTheErrorPriority) {
  struct Case {
    std::string journalStream;  // which descriptor JOURNAL_STREAM names
    bool prefixed;
  } cases[] = {{"standard error", true}, {"", false}, {"the other end", false}};
  for (const auto& c : cases) {
    const std::string out = startupOutputOnASocket(c.journalStream);
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(out.substr(at, end - at));
    }
    // The default-address notice, no key, no client.
    ASSERT_EQ(lines.size(), 3u) << c.journalStream << ": " << out;
    for (const auto& line : lines) {
      EXPECT_EQ(line.rfind("<3>", 0) == 0, c.prefixed) << c.journalStream << ": " << line;
      // What the journal stores once it has taken the prefix off: the line as ever.
      EXPECT_TRUE(logText(c.prefixed ? line.substr(3) : line).has_value()) << line;
    }
  }
}

// A stop during start-up ends it at once, also while the status query hangs (the client's
// service not answering), and takes the query's child with it.
TEST_F(E2eTest, StopDuringAHangingStatusQueryEndsTheDaemonAndItsChild) {
  TempDir bin;
  const std::string pidFile = bin.path() + "/status.pid";
  bin.write("keybase", "#!/bin/sh\necho $$ > " + pidFile + ".tmp && mv " + pidFile + ".tmp " +
                           pidFile + "\nexec sleep 600\n");
  ASSERT_EQ(chmod((bin.path() + "/keybase").c_str(), 0755), 0);
  Bot bot(echoLastLine, {.path = bin.path() + ":/usr/bin:/bin"});
  bot.launch(/*waitForListener=*/false);
  std::string pidText;
  ASSERT_TRUE(FakeKeybase::waitUntil(
      [&] {
        std::ifstream in(pidFile);
        return static_cast<bool>(std::getline(in, pidText));
      },
      kWait))
      << "the status query never started";
  const pid_t query = std::stoi(pidText);

  const long long start = monotonicMs();
  ASSERT_EQ(kill(bot.daemon->pid(), SIGTERM), 0);
  const auto status = bot.daemon->waitForExit(kWait);
  ASSERT_TRUE(status.has_value()) << "still running after the stop signal";
  // The query's own limit is 30 s: a daemon that waited for it would take that long.
  EXPECT_LT(monotonicMs() - start, 10'000);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(FakeKeybase::waitUntil(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(query) + "/stat");
        std::string pid, name, state;
        return !(stat >> pid >> name >> state) || state == "Z";
      },
      kWait))
      << "the status query's child outlived the daemon";
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

// Started with descriptor 2 closed, the daemon must not let a pipe or a socket take that
// number: its log lines would go into a child's pipe or the completion connection.
TEST_F(E2eTest, DaemonStartedWithStandardErrorClosedLogsIntoNothingElse) {
  Bot bot(
      [](const HttpRequest& req) {
        if (contains(req.body, "fail me")) return HttpReply::response(500, "down");
        return echoLastLine(req);
      },
      {.launcher = {"/bin/sh", "-c", "exec \"$0\" 2>&-"}});
  const std::vector<Msg> msgs = {{.id = 1, .conv = "fails", .body = "fail me"},
                                 {.id = 2, .conv = "unread", .body = "x"},
                                 {.id = 3, .conv = "fine", .body = "hello"}};
  std::string lines = scriptConversations(bot, msgs);
  for (Msg m : msgs) {  // the same conversations again, new messages: each is answered once
    for (m.id += 10; m.id < 30; m.id += 10) lines += listenLine(m);
  }
  bot.keybase.setApiReplyFor("read", "unread", "", 1);
  bot.launch();
  std::error_code ec;
  EXPECT_EQ(
      std::filesystem::read_symlink("/proc/" + std::to_string(bot.daemon->pid()) + "/fd/2", ec),
      "/dev/null");
  bot.feed(lines);  // logging while children run
  ASSERT_TRUE(bot.waitForApiCalls("send", 3)) << bot.describe();
  ASSERT_TRUE(bot.waitForApiCalls("reaction", 3)) << bot.describe();
  ASSERT_TRUE(bot.waitForApiCalls("read", 9)) << bot.describe();
  bot.drain();
  EXPECT_EQ(bot.server->requestCount(), 6u) << "every request well formed, and only those";
  for (const auto& req : bot.server->requests()) {
    EXPECT_EQ(req.target, kCompletionPath);
    EXPECT_FALSE(contains(req.body, "KEYBASE:")) << req.body;
  }
  for (const auto& call : bot.keybase.calls()) {
    EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << ::testing::PrintToString(call.argv);
  }
  EXPECT_EQ(bot.keybase.apiCalls("send").size(), 3u);
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{}) << "standard output holds no log line";
}

TEST_F(E2eTest, FortyCompletionsInFlightAtOnceAreAllAnswered) {
  constexpr int kCount = 40;
  Bot bot([](const HttpRequest& req) { return echoLastLine(req).held(); });
  std::string lines;
  for (int i = 0; i < kCount; ++i) {
    const Msg m{.id = static_cast<std::uint64_t>(i + 1),
                .conv = "k" + std::to_string(i),
                .body = "q-" + std::to_string(i)};
    scriptConversation(bot, m);
    lines += listenLine(m);
  }
  bot.launch();
  bot.feed(lines);
  // All forty wait in the server at the same time: nothing in the daemon serialises them.
  ASSERT_TRUE(bot.server->waitForHeld(kCount, kWait))
      << "held at once: " << bot.server->held() << ", log "
      << ::testing::PrintToString(bot.logTexts());
  EXPECT_TRUE(bot.keybase.apiCalls("send").empty());
  bot.server->releaseHeld();
  ASSERT_TRUE(bot.waitForApiCalls("send", kCount)) << bot.describe();

  const auto sends = bot.apiCallsByConversation("send");
  ASSERT_EQ(sends.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string conv = "k" + std::to_string(i);
    ASSERT_EQ(sends.at(conv).size(), 1u) << conv;
    EXPECT_EQ(decoded(sends.at(conv)[0]), sendTo(conv, "re alice: q-" + std::to_string(i)));
  }
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

TEST_F(E2eTest, BurstOfMessagesIsAnsweredExactlyOnceEach) {
  constexpr int kCount = 150;
  Bot bot(echoLastLine);
  std::string lines;
  for (int i = 0; i < kCount; ++i) {
    const Msg m{.id = static_cast<std::uint64_t>(i + 1),
                .conv = "b" + std::to_string(i),
                .sender = "user" + std::to_string(i % 7),
                .body = "burst-" + std::to_string(i)};
    scriptConversation(bot, m);
    lines += listenLine(m);
  }
  bot.launch();
  bot.feed(lines);  // one write: the listener hands them over as fast as the daemon reads
  ASSERT_TRUE(bot.waitForApiCalls("send", kCount)) << bot.describe();
  bot.drain();

  const auto sends = bot.apiCallsByConversation("send");
  ASSERT_EQ(sends.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string conv = "b" + std::to_string(i);
    ASSERT_EQ(sends.at(conv).size(), 1u) << conv;
    EXPECT_EQ(decoded(sends.at(conv)[0]),
              sendTo(conv, "re user" + std::to_string(i % 7) + ": burst-" + std::to_string(i)));
  }
  EXPECT_EQ(bot.keybase.apiCalls("read").size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(bot.server->requestCount(), static_cast<std::size_t>(kCount));
  // Hundreds of children spawned from many threads at once: none may catch a pipe meant
  // for another.
  for (const auto& call : bot.keybase.calls()) {
    ASSERT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << call.argv.back();
  }
  EXPECT_TRUE(bot.keybase.apiCalls("reaction").empty());
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

// The service manager's side of sd_notify: a datagram socket in a scratch folder.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() { close(fd_); }
  // The next datagram, or "" when none comes within `timeout`.
  std::string next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }
  // Reads datagrams until one satisfies `wanted` and returns it, or "" after `timeout`.
  // Everything read is kept in seen.
  std::string until(const std::function<bool(const std::string&)>& wanted,
                    std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      std::string datagram = next(left);
      if (datagram.empty()) continue;
      seen.push_back(datagram);
      if (wanted(datagram)) return datagram;
    }
  }
  // Waits for `count` more datagrams equal to `text`.
  bool more(const std::string& text, int count, std::chrono::milliseconds timeout) {
    for (int i = 0; i < count; ++i) {
      if (until([&](const std::string& d) { return d == text; }, timeout).empty()) return false;
    }
    return true;
  }
  std::vector<std::string> seen;

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(E2eTest, ServiceManagerIsToldWhenListeningAndWhenStopping) {
  TempDir tmp;
  NotifySocket manager(tmp.path() + "/notify");
  Bot bot(echoLastLine, {.extraEnvironment = {"NOTIFY_SOCKET=" + tmp.path() + "/notify"}});
  bot.launch(/*waitForListener=*/false);
  EXPECT_EQ(manager.next(kWait), "READY=1");
  EXPECT_TRUE(bot.keybase.waitForListenerStarts(1, kWait));
  ASSERT_EQ(kill(bot.daemon->pid(), SIGTERM), 0);
  // The status line may come in between (WatchdogAndStatus... below).
  const auto notStatus = [](const std::string& d) { return d.rfind("STATUS=", 0) != 0; };
  EXPECT_EQ(manager.until(notStatus, kWait), "STOPPING=1");
  EXPECT_EQ(bot.daemon->waitForExit(kWait), std::optional<int>(0));
  EXPECT_EQ(manager.until(notStatus, 100ms), "") << "one datagram each";
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{});
}

bool startsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

// WATCHDOG_USEC of 0.4 s: a ping every 0.2 s, and a test that waits for a handful of them.
const std::string kWatchdogUsec = "WATCHDOG_USEC=400000";

TEST_F(E2eTest, WatchdogAndStatusWhileAnswering) {
  TempDir tmp;
  NotifySocket manager(tmp.path() + "/notify");
  // The message that says "fail" gets a 500.
  Bot bot(
      [](const HttpRequest& req) {
        if (contains(lastPromptLine(req.body), "fail")) {
          return HttpReply::response(500, R"({"error":{"message":"down","type":"server"}})");
        }
        return echoLastLine(req);
      },
      {.extraEnvironment = {"NOTIFY_SOCKET=" + tmp.path() + "/notify", kWatchdogUsec}});
  bot.launch();
  ASSERT_EQ(manager.until([](const auto& d) { return startsWith(d, "STATUS="); }, kWait),
            "STATUS=answering as bot1: 0 answered, 0 failed, 0 in flight");
  EXPECT_TRUE(manager.more("WATCHDOG=1", 5, kWait)) << "the watchdog is fed while idle";

  bot.feed(scriptConversations(bot, {{.id = 1, .conv = "c1", .sender = "alice", .body = "hi"},
                                     {.id = 2, .conv = "c2", .sender = "bob", .body = "fail"}}));
  const std::string done = "STATUS=answering as bot1: 1 answered, 1 failed, 0 in flight";
  EXPECT_EQ(manager.until([&](const auto& d) { return d == done; }, kWait), done);
  EXPECT_TRUE(manager.more("WATCHDOG=1", 5, kWait)) << "and after answering";
  EXPECT_EQ(std::count(manager.seen.begin(), manager.seen.end(), done), 1) << "sent once";
  EXPECT_EQ(bot.waitForLogTexts(1), std::vector<std::string>{"[500:server] down"});
}

TEST_F(E2eTest, WatchdogAndStatusWhileTheListenerIsDown) {
  TempDir tmp;
  NotifySocket manager(tmp.path() + "/notify");
  Bot bot(echoLastLine,
          {.extraEnvironment = {"NOTIFY_SOCKET=" + tmp.path() + "/notify", kWatchdogUsec},
           .listenerFeeds = 0});
  bot.keybase.setListenHold(false);
  bot.keybase.setListenExit(3);
  bot.launch(/*waitForListener=*/false);
  const std::string down =
      manager.until([](const auto& d) { return startsWith(d, "STATUS=not"); }, kWait);
  // "not listening since 2024/05/01 12:00:00: ...", local time.
  EXPECT_TRUE(std::regex_match(
      down, std::regex("STATUS=not listening since [0-9]{4}/[0-9]{2}/[0-9]{2} "
                       "[0-9]{2}:[0-9]{2}:[0-9]{2}: keybase chat api-listen: exit status 3; "
                       "starting the listener again every second")))
      << down;
  ASSERT_TRUE(bot.keybase.waitForListenerStarts(3, kWait));
  EXPECT_TRUE(manager.more("WATCHDOG=1", 5, kWait))
      << "a listener that fails is no stall of the daemon";

  // The client is back: once a listener has run for a moment, it says so.
  bot.keybase.setListenHold(true);
  EXPECT_EQ(manager.until([](const auto& d) { return !startsWith(d, "WATCHDOG="); }, kWait),
            "STATUS=answering as bot1: 0 answered, 0 failed, 0 in flight");
  EXPECT_EQ(std::count(manager.seen.begin(), manager.seen.end(), down), 1) << "sent once";
}

TEST_F(E2eTest, NoWatchdogPingsWithoutWatchdogUsecAndNoneForAnotherPid) {
  for (const std::string extra : {"WATCHDOG_USEC=", "WATCHDOG_PID=1"}) {
    TempDir tmp;
    NotifySocket manager(tmp.path() + "/notify");
    std::vector<std::string> environment = {"NOTIFY_SOCKET=" + tmp.path() + "/notify", extra};
    if (extra != "WATCHDOG_USEC=") environment.push_back(kWatchdogUsec);
    Bot bot(echoLastLine, {.extraEnvironment = environment});
    bot.launch();
    // Two status rounds after the first: a watchdog every 0.2 s would have pinged by then.
    ASSERT_FALSE(
        manager.until([](const auto& d) { return startsWith(d, "STATUS="); }, kWait).empty());
    bot.feed(scriptConversations(bot, {{.id = 1, .conv = "c1", .sender = "alice", .body = "hi"}}));
    ASSERT_FALSE(
        manager.until([](const auto& d) { return contains(d, "1 answered"); }, kWait).empty());
    EXPECT_EQ(std::count(manager.seen.begin(), manager.seen.end(), "WATCHDOG=1"), 0) << extra;
  }
}

TEST_F(E2eTest, ListenerFailingEverySecondIsLoggedOnce) {
  // A client whose listener exits with status 3 at once: started again about every second,
  // and one line says so, not one a second. That a listener which ran for `healthyRun` re-arms
  // the line is the listen stream's own test (FailingListenerIsReportedOnceUntilOneRanHealthy),
  // with a short span instead of the daemon's 10 s.
  Bot bot(echoLastLine, {.listenerFeeds = 0});
  bot.keybase.setListenHold(false);
  bot.keybase.setListenExit(3);
  bot.launch(/*waitForListener=*/false);
  const std::string line =
      "listen: keybase chat api-listen: exit status 3; starting it again every second";
  ASSERT_EQ(bot.waitForLogTexts(1), std::vector<std::string>{line});
  ASSERT_TRUE(bot.keybase.waitForListenerStarts(5, kWait));
  EXPECT_EQ(bot.logTexts(), std::vector<std::string>{line}) << "five failures, one line";
}

}  // namespace
}  // namespace replybot::testing
