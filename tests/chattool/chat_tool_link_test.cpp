// The link against the stand-in client: the link's child processes, the status query, the
// chat API.
#include "chattool/chat_tool_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

#include "chattool/chat_api.h"
#include "common/memory_budget.h"
#include "support/fake_keybase_control.h"

namespace replybot {
namespace {

using testing::FakeKeybase;
using namespace std::chrono_literals;

constexpr const char* readOne =
    R"({"result":{"messages":[{"msg":{"id":1,"sender":{"username":"a"},)"
    R"("content":{"type":"text","text":{"body":"hi"}}}}]}})";

class ChatToolLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
  void SetUp() override { keybase_.installInEnvironment(); }

  FakeKeybase keybase_;
};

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

TEST_F(ChatToolLinkTest, UsernameOrWhyNotFromTheStatusQuery) {
  struct Case {
    std::string reply;
    int exitCode;
    std::string username;
    std::string failure;  // empty when there is a username
    std::string stderrText = "";
  } cases[] = {
      {R"({"Username":"bot1","LoggedIn":true,"Device":{"name":"srv1"}})", 0, "bot1", ""},
      {R"({"Username":"bot1","LoggedIn":true,"Device":null})", 0, "bot1", ""},
      {R"({"Username":"bot1","LoggedIn":false})", 0, "", "keybase status: not logged in"},
      {R"({"Username":"bot1","LoggedIn":true})", 1, "", "keybase status: exit status 1"},
      {R"({"Username":7,"LoggedIn":true})", 0, "", "keybase status: no username in its reply"},
      {"not json", 0, "", "keybase status: not logged in"},
      // The client's own words, when it fails: the end of its standard error, one line.
      {"", 1, "", "keybase status: exit status 1: Keybase isn't running",
       "Keybase isn't running\n"},
      {"", 1, "", "keybase status: exit status 1: error: dial unix /run/keybased.sock: connect",
       "\nerror: dial unix\n\t/run/keybased.sock: connect\n"},
      // Said on success, it is not shown.
      {R"({"Username":"bot1","LoggedIn":true})", 0, "bot1", "", "warning: old client\n"},
  };
  for (const auto& c : cases) {
    keybase_.setStatus(c.reply, c.exitCode);
    keybase_.setStatusStderr(c.stderrText);
    const ChatToolLink link;
    EXPECT_EQ(link.username(), c.username) << c.reply << " exit " << c.exitCode;
    EXPECT_EQ(link.statusFailure() ? link.statusFailure()->text() : "", c.failure) << c.reply;
  }
  const auto status = keybase_.callsOf(FakeKeybase::Kind::kStatus);
  ASSERT_EQ(status.size(), std::size(cases));
  EXPECT_EQ(status[0].argv, (std::vector<std::string>{"status", "-j"}));
}

// A `keybase` of a few shell lines, first on PATH, for what the stand-in cannot be made to do.
class ScriptedTool {
 public:
  explicit ScriptedTool(const std::string& script) {
    char folder[] = "/tmp/replybot-tool-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    const std::string path = dir_ + "/keybase";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    const std::string text = "#!/bin/sh\n" + script + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const char* old = std::getenv("PATH");
    savedPath_ = old ? old : "";
    setenv("PATH", (dir_ + ":" + savedPath_).c_str(), 1);
  }
  ~ScriptedTool() {
    setenv("PATH", savedPath_.c_str(), 1);
    unlink((dir_ + "/keybase").c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_, savedPath_;
};

TEST(ChatToolLinkBoundsTest, StuckOrFloodingClientIsKilledAndTheRunFails) {
  // One script serves both roles: the status query answers, a chat API request does what the
  // case says.
  struct Case {
    std::string api;
    std::string error;
  } cases[] = {
      {"sleep 30", "keybase chat api: no reply within 300 ms"},
      {"exec >&-; sleep 30", "keybase chat api: no reply within 300 ms"},
      {"exec yes", "keybase chat api: reply larger than 100000 bytes"},
  };
  for (const auto& c : cases) {
    ScriptedTool tool(
        "if [ \"$1\" = status ]; then echo '{\"Username\":\"b\",\"LoggedIn\":true}';"
        " exit 0; fi; " +
        c.api);
    const ChatToolLink link({.apiTimeout = 300ms, .maxReplyBytes = 100000});
    ASSERT_EQ(link.username(), "b");
    const auto startedAt = std::chrono::steady_clock::now();
    auto read = link.fetchConversation("c1");
    ASSERT_FALSE(read.ok()) << c.api;
    EXPECT_EQ(read.error().text(), "read c1: " + c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 10s) << c.api;
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.api << ": the killed child was not reaped";
    EXPECT_EQ(errno, ECHILD);
  }

  ScriptedTool stuckStatus("sleep 30");
  const ChatToolLink link({.statusTimeout = 300ms});
  EXPECT_EQ(link.username(), "");
  ASSERT_NE(link.statusFailure(), nullptr);
  EXPECT_EQ(link.statusFailure()->text(), "keybase status: no reply within 300 ms");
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
  EXPECT_EQ(read.error().text(), "read c1: start keybase: No such file or directory");
}

TEST_F(ChatToolLinkTest, RequestsReachTheClientAsOneArgument) {
  const ChatToolLink link;
  const std::string text = "100% \"sure\" \\o/ {x}\nsecond line <b>&amp;\xE2\x80\xA8 \xC3(";
  EXPECT_TRUE(link.fetchConversation("c0ffee").ok());
  EXPECT_TRUE(link.postMessage("c0ffee", text).ok());
  EXPECT_TRUE(link.postReaction("c0ffee", 42, ":-1:").ok());

  // The request bytes are chat_api's; here they must arrive unchanged, as one argument, and
  // read as the request meant for the conversation.
  const std::string expected[] = {readRequest("c0ffee"), sendRequest("c0ffee", text),
                                  reactionRequest("c0ffee", 42, ":-1:")};
  const char* methods[] = {"read", "send", "reaction"};
  const auto api = keybase_.callsOf(FakeKeybase::Kind::kApi);
  ASSERT_EQ(api.size(), std::size(expected));
  for (std::size_t i = 0; i < api.size(); ++i) {
    EXPECT_EQ(api[i].argv, (std::vector<std::string>{"chat", "api", "-m", expected[i]}))
        << methods[i];
    EXPECT_EQ(api[i].method, methods[i]);
    EXPECT_EQ(api[i].conversationId, "c0ffee") << methods[i];
  }
}

// A post has happened at the service by the time its reply is read: with the budget taken up
// by large reads and completion bodies, the post still succeeds, and its own bound holds.
TEST_F(ChatToolLinkTest, PostRepliesAreBoundedOnTheirOwnNotByTheBudget) {
  MemoryBudget budget(BudgetShare::kStep);
  ASSERT_TRUE(budget.tryTake(budget.limit()));
  const ChatToolLink link({.replyBudget = &budget});
  const std::string sent = R"({"result":{"message":"message sent","id":9}})";
  keybase_.setApiReply("read", readOne, 0);
  keybase_.setApiReply("send", sent, 0);
  keybase_.setApiReply("reaction", sent, 0);
  auto read = link.fetchConversation("c1");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().text(),
            "read c1: keybase chat api: " + BudgetShare(&budget).exhausted().text());
  EXPECT_TRUE(link.postMessage("c1", "x").ok());
  EXPECT_TRUE(link.postReaction("c1", 1, ":-1:").ok());

  keybase_.setApiReply("send", std::string(70'000, ' ') + sent, 0);
  const Status tooLong = link.postMessage("c1", "x");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_EQ(tooLong.error().text(), "keybase chat api: reply larger than 65536 bytes");
  EXPECT_EQ(budget.held(), budget.limit()) << "a post took or gave back a share";
}

TEST_F(ChatToolLinkTest, FailuresOfTheChatApi) {
  struct Case {
    std::string reply;
    int exitCode;
    std::string error;  // exact; "json: " means any text of the JSON reader
    std::string stderrText = "";
  } cases[] = {
      {R"({"result":{"messages":[]}})", 1, "exit status 1"},  // a valid reply does not rescue it
      {"", 1, "exit status 1: Keybase isn't running", "Keybase isn't running\n"},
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
      keybase_.setApiStderr(method, c.stderrText);
    }
    const std::string where = c.reply + " exit " + std::to_string(c.exitCode);
    auto read = link.fetchConversation("c1");
    const Status send = link.postMessage("c1", "x");
    const Status reaction = link.postReaction("c1", 1, ":-1:");
    ASSERT_FALSE(read.ok()) << where;
    ASSERT_FALSE(send.ok()) << where;
    ASSERT_FALSE(reaction.ok()) << where;
    // A read's error names the request.
    const std::pair<const Error*, std::string> errors[] = {
        {&read.error(), "read c1: "}, {&send.error(), ""}, {&reaction.error(), ""}};
    for (const auto& [e, prefix] : errors) {
      const std::string expected = prefix + c.error;
      EXPECT_EQ(e->text().substr(0, c.error == "json: " ? expected.size() : std::string::npos),
                expected)
          << where << " gave " << e->text();
    }
  }
}

TEST_F(ChatToolLinkTest, ChildsExitEndsItsReplyThoughAGrandchildHoldsThePipe) {
  keybase_.setApiReply("read", readOne, 0);
  keybase_.setApiGrandchild("read", true);
  const ChatToolLink link({.exitGrace = 200ms});
  const auto startedAt = std::chrono::steady_clock::now();
  auto entries = link.fetchConversation("c1");
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 60s) << "not bound by the pipe";
  const auto grandchildren = keybase_.grandchildPids();
  ASSERT_EQ(grandchildren.size(), 1u);
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return kill(grandchildren[0], 0) != 0; }, 10s))
      << "the grandchild was ended with its parent's group";
}

TEST_F(ChatToolLinkTest, ChildrenInFlightStayWithinTheBound) {
  // Each run takes 300 ms; with two slots, a third starts only after one of the first ended.
  keybase_.setApiDelay("send", 300);
  const ChatToolLink link({.maxChildren = 2});
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(link.postMessage("c1", "x").ok()); });
  }
  for (auto& t : threads) t.join();
  std::vector<long long> starts;
  for (const auto& call : keybase_.apiCalls("send")) starts.push_back(call.ms);
  ASSERT_EQ(starts.size(), 6u);
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 2; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 2], 250) << "three children at once, at run " << i;
  }
}

TEST_F(ChatToolLinkTest, ReadGivesUpItsStartInTimeWhileAPostWaitsForItsTurn) {
  // The one child slot held by a read that never answers, until the test kills it.
  keybase_.setApiHang("read", true);
  const ChatToolLink link({.readStartTimeout = 300ms, .maxChildren = 1});
  Result<std::vector<ConversationEntry>> held = Error("not run");
  std::thread holder([&] { held = link.fetchConversation("held"); });
  ASSERT_TRUE(keybase_.waitForCalls(FakeKeybase::Kind::kApi, 1, 10s));
  keybase_.setApiHang("read", false);

  Status sent = Error("not run");
  std::thread poster([&] { sent = link.postMessage("c1", "x"); });
  auto late = link.fetchConversation("late");
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text(),
            "read late: start keybase: no free slot in time (at most 1 children at once)");
  // The post has waited past the read's limit by now, and is still waiting.
  EXPECT_TRUE(keybase_.apiCalls("send").empty());
  ASSERT_EQ(kill(keybase_.apiCalls("read").at(0).pid, SIGKILL), 0);
  holder.join();
  poster.join();
  EXPECT_TRUE(sent.ok()) << sent.error().text();
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error().text(), "read held: signal: killed");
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
