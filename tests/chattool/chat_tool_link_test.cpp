// The link against the stand-in client: child processes, the status query, the chat API.
#include "chattool/chat_tool_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "chattool/subprocess.h"
#include "support/fake_keybase_control.h"

namespace replybot {
namespace {

using testing::FakeKeybase;
using namespace std::chrono_literals;

class ChatToolLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
  void SetUp() override { keybase_.installInEnvironment(); }

  FakeKeybase keybase_;
};

TEST(ChildProcessTest, ExitStatusSignalAndStartFailure) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "echo partial; exit 1"}, "exit status 1"},
      {{"sh", "-c", "exit 255"}, "exit status 255"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"replybot-no-such-program"}, "start replybot-no-such-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = runChild(c.argv);
    ASSERT_FALSE(out.ok()) << c.argv.back();
    EXPECT_EQ(out.error().text(), c.error) << c.argv.back();
  }
}

TEST(ChildProcessTest, CollectsWholeOutputArgumentsUnchangedAndEmptyInput) {
  auto big = runChild({"sh", "-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->size(), 1000000u);

  // No shell between the bot and the child: quotes, globs and blanks arrive as they are.
  auto args = runChild({"printf", "%s|", "a b", "*", "$HOME", "'\"", ""});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value(), "a b|*|$HOME|'\"||");

  auto input = runChild({"sh", "-c", "cat; echo end; echo oops >&2"});
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input.value(), "end\n") << "standard input must be empty, standard error not collected";
}

TEST_F(ChatToolLinkTest, ChildrenGetOnlyStandardDescriptorsAndNoKey) {
  // A descriptor a library opened without close-on-exec, and the key in the environment.
  const int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  setenv("OPENAI_API_KEY", "sk-test-key-that-must-stay-home", 1);
  keybase_.setApiReply("send", R"({"result":{}})");

  const ChatToolLink link;
  EXPECT_TRUE(link.postMessage("c1", "hi").ok());
  unsetenv("OPENAI_API_KEY");
  close(leaked);

  const auto calls = keybase_.calls();
  ASSERT_EQ(calls.size(), 2u);  // status, send
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  for (const auto& call : calls) {
    EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2})) << call.argv.at(0);
    EXPECT_FALSE(call.keyVar) << call.argv.at(0);
    EXPECT_EQ(call.cwd, cwd);
  }
}

TEST_F(ChatToolLinkTest, BurstOfRunsLeavesNoZombie) {
  const ChatToolLink link;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) ok += link.runTool({"chat", "api", "-m", "{}"}).ok();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "every child must have been waited for";
}

TEST_F(ChatToolLinkTest, UsernameFromTheStatusQuery) {
  struct Case {
    std::string reply;
    int exitCode;
    std::string username;
  } cases[] = {
      {R"({"Username":"bot1","LoggedIn":true,"Device":{"name":"srv1"}})", 0, "bot1"},
      {R"({"Username":"bot1","LoggedIn":true,"Device":null})", 0, "bot1"},
      {R"({"Username":"bot1","LoggedIn":false})", 0, ""},
      {R"({"Username":"bot1","LoggedIn":true})", 1, ""},
      {"not json", 0, ""},
  };
  for (const auto& c : cases) {
    keybase_.setStatus(c.reply, c.exitCode);
    const ChatToolLink link;
    EXPECT_EQ(link.username(), c.username) << c.reply << " exit " << c.exitCode;
  }
  const auto status = keybase_.callsOf(FakeKeybase::Kind::kStatus);
  ASSERT_EQ(status.size(), std::size(cases));
  EXPECT_EQ(status[0].argv, (std::vector<std::string>{"status", "-j"}));
}

TEST(ChatToolLinkMissingToolTest, NoClientOnPathGivesEmptyUsernameAndStartErrors) {
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  setenv("PATH", "/nonexistent-replybot-path", 1);
  const ChatToolLink link;
  auto out = link.runTool({"status", "-j"});
  auto read = link.fetchConversation("c1");
  setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(link.username(), "");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text(), "start keybase: No such file or directory");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(), "start keybase: No such file or directory");
}

TEST_F(ChatToolLinkTest, RequestsReachTheClientAsOneArgument) {
  const ChatToolLink link;
  const std::string text = "100% \"sure\" \\o/ {x}\nsecond line <b>&amp;\xE2\x80\xA8 \xC3(";
  EXPECT_TRUE(link.fetchConversation("c0ffee").ok());
  EXPECT_TRUE(link.postMessage("c0ffee", text).ok());
  EXPECT_TRUE(link.postReaction("c0ffee", 42, ":-1:").ok());

  const auto api = keybase_.callsOf(FakeKeybase::Kind::kApi);
  ASSERT_EQ(api.size(), 3u);
  for (const auto& call : api) {
    ASSERT_EQ(call.argv.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(call.argv.begin(), call.argv.begin() + 3),
              (std::vector<std::string>{"chat", "api", "-m"}));
  }
  EXPECT_EQ(api[0].argv[3],
            R"({"Method":"read","Params":{"Options":{"channel":{"name":""},"conversation_id":)"
            R"("c0ffee","peek":false,"unread_only":false,"fail_offline":false}}})");
  EXPECT_EQ(api[1].argv[3],
            R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":)"
            R"("c0ffee","Message":{"Body":"100% \"sure\" \\o/ {x}\nsecond line )"
            R"(\u003cb\u003e\u0026amp;\u2028 )"
            "\xEF\xBF\xBD"
            R"(("},"confirm_lumen_send":false}}})");
  EXPECT_EQ(api[2].argv[3],
            R"({"Method":"reaction","Params":{"Options":{"channel":{"name":""},"conversation_id":)"
            R"("c0ffee","Message":{"Body":":-1:"},"message_id":42,"confirm_lumen_send":false}}})");
}

TEST_F(ChatToolLinkTest, FailuresOfTheChatApi) {
  struct Case {
    std::string reply;
    int exitCode;
    std::string error;  // exact; "json: " means any text of the JSON reader
  } cases[] = {
      {R"({"result":{"messages":[]}})", 1, "exit status 1"},  // a valid reply does not rescue it
      {R"({"error":{"code":0,"message":"conversation not found"}})", 0, "conversation not found"},
      {R"({"error":{"code":0,"message":""}})", 0, ""},
      {R"({"result":{"messages":[]}} and more)", 0, "json: "},
      {R"({"result":{"messages":[)", 0, "json: "},
      {"", 0, "json: "},
  };
  const ChatToolLink link;
  for (const auto& c : cases) {
    for (const char* method : {"read", "send", "reaction"}) {
      keybase_.setApiReply(method, c.reply, c.exitCode);
    }
    const std::string where = c.reply + " exit " + std::to_string(c.exitCode);
    auto read = link.fetchConversation("c1");
    const Status send = link.postMessage("c1", "x");
    const Status reaction = link.postReaction("c1", 1, ":-1:");
    ASSERT_FALSE(read.ok()) << where;
    ASSERT_FALSE(send.ok()) << where;
    ASSERT_FALSE(reaction.ok()) << where;
    for (const Error* e : {&read.error(), &send.error(), &reaction.error()}) {
      EXPECT_EQ(e->text().substr(0, c.error == "json: " ? 6 : std::string::npos), c.error)
          << where << " gave " << e->text();
    }
  }
}

TEST_F(ChatToolLinkTest, ReadKeepsTheClientsOrder) {
  keybase_.setApiReplyFor(
      "read", "c1",
      R"({"result":{"messages":[)"
      R"({"msg":{"id":3,"conversation_id":"c1","sender":{"username":"user1"},)"
      R"("content":{"type":"text","text":{"body":"where are you?"}}}},)"
      R"({"msg":{"id":2,"sender":{"username":"user2"},"content":{"type":"reaction",)"
      R"("reaction":{"m":1,"b":":+1:"}}}},)"
      R"({"error":"unable to decrypt"},)"
      R"({"msg":{"id":1,"sender":{"username":"bot1"},"content":{"type":"text","text":{"body":"right here"}}}}]}})"
      "\n");
  const ChatToolLink link;
  auto entries = link.fetchConversation("c1");
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].message, (ChatMessage{3, "c1", "user1", "text", "where are you?"}));
  EXPECT_EQ((*entries)[1].message->contentType, "reaction");
  EXPECT_FALSE((*entries)[2].message.has_value());
  EXPECT_EQ((*entries)[2].errorText, "unable to decrypt");
  EXPECT_EQ((*entries)[3].message->body, "right here");

  auto other = link.fetchConversation("c2");  // the built-in reply: no messages
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

}  // namespace
}  // namespace replybot
