// The link against the stand-in client: the link's child processes, the status query, and
// the chat API's calls awaited by runs on an event loop (LoopChatToolLink).
#include "chattool/chat_tool_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "chattool/chat_api.h"
#include "common/memory_budget.h"
#include "support/fake_keybase_control.h"

namespace replybot {
namespace {

using testing::FakeKeybase;
using namespace std::chrono_literals;

// The conversation id is left out of this message, so described() shows two spaces after the 1.
constexpr const char* readOne =
    R"({"result":{"messages":[{"msg":{"id":1,"sender":{"username":"a"},)"
    R"("content":{"type":"text","text":{"body":"hi"}}}}]}})";

// Each entry as one line: what results are compared by.
std::string described(const Result<std::vector<ConversationEntry>>& r) {
  if (!r.ok()) return "error: " + r.error().text();
  std::string out;
  for (const ConversationEntry& e : r.value()) {
    // An entry can hold a message, an error text or neither. The semicolon is added in each case,
    // so the number of entries shows in the string too.
    if (e.message) {
      const ChatMessage& m = *e.message;
      out += std::to_string(m.id) + " " + m.conversationId + " " + m.senderUsername + " " +
             m.contentType + " " + m.body;
    }
    if (e.errorText) out += "(" + *e.errorText + ")";
    out += ";";
  }
  return out;
}

std::string described(const Status& s) {
  return s.ok() ? "ok" : "error: " + s.error().text();
}

// Runs one step as a task and keeps its result. out is written through a reference when the step
// ends, so it must stay in place for as long as the task lives; an empty out means that the step
// has not ended.
template <typename T>
Task awaitInto(ValueTask<T> step, std::optional<Result<T>>& out) {
  out.emplace(co_await std::move(step));
}

// A link's calls awaited by runs on a loop of the test's own, with a decode pool, the loop
// turned on the test's thread while a step runs.
class OnLoop {
 public:
  explicit OnLoop(const ChatToolLink& link)
      : loop_(std::move(EventLoop::create()).value()),
        pool_(std::move(DecodePool::create(2)).value()),
        link_(link, *loop_, pool_.get()) {}

  const LoopChatToolLink& link() const { return link_; }
  EventLoop& loop() { return *loop_; }
  DecodePool& pool() { return *pool_; }

  // The step's result, once a run that awaits it has ended.
  template <typename T>
  Result<T> operator()(ValueTask<T> step) {
    // Declared before the task, so it is destroyed after it: when the deadline passes, the
    // unfinished task never holds a reference to something gone.
    std::optional<Result<T>> out;
    Task run = awaitInto(std::move(step), out);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The loop is turned in short steps so that the deadline is looked at between them. It keeps a
    // step that hangs from hanging the whole test program.
    while (!run.done() && std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(loop_->turn(50ms).ok());
    }
    if (!out) return Error("the run on the loop did not end");
    return std::move(*out);
  }

  // The steps' results, each awaited by a run of its own, all of them in flight at once.
  template <typename T>
  std::vector<Result<T>> all(std::vector<ValueTask<T>> steps) {
    // Sized in full before the first task starts, because each task keeps a reference to its
    // element and a vector that grows would move them.
    std::vector<std::optional<Result<T>>> outs(steps.size());
    std::vector<Task> runs;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      runs.push_back(awaitInto(std::move(steps[i]), outs[i]));
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::any_of(runs.begin(), runs.end(), [](const Task& t) { return !t.done(); }) &&
           std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(loop_->turn(50ms).ok());
    }
    std::vector<Result<T>> results;
    // Results come in the order of the steps, whichever ended first, and a step that did not end
    // still gets an error in its place.
    for (auto& out : outs) {
      results.push_back(out ? std::move(*out)
                            : Result<T>(Error("the run on the loop did not end")));
    }
    return results;
  }

 private:
  // The link works with the loop and the pool, so it is declared last: members are built in this
  // order and destroyed in reverse.
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<DecodePool> pool_;
  LoopChatToolLink link_;
};

class ChatToolLinkTest : public ::testing::Test {
 protected:
  // Runs once, before any test opens a file. It therefore does not cover the descriptor that the
  // first test opens on purpose, which the link itself has to keep from its children.
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }
  void SetUp() override { keybase_.installInEnvironment(); }

  FakeKeybase keybase_;
};

TEST_F(ChatToolLinkTest, ChildrenGetOnlyStandardDescriptorsAndNoKey) {
  // A descriptor a library opened without close-on-exec, and the key in the environment.
  const int leaked = open("/dev/null", O_RDONLY);
  // 0 to 2 are the standard descriptors. A lower number here would mean that the test program
  // itself lacks one, and the comparison below would prove nothing.
  ASSERT_GE(leaked, 3);
  setenv("OPENAI_API_KEY", "sk-test-key-that-must-stay-home", 1);
  keybase_.setApiReply("send", R"({"result":{}})");

  const ChatToolLink link;
  OnLoop onLoop(link);
  EXPECT_TRUE(onLoop(onLoop.link().postMessage("c1", "hi")).ok());
  // Undone before the next ASSERT, which may leave the test, so that neither the key nor the
  // descriptor reaches a later one.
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
  OnLoop onLoop(link);
  std::vector<ValueTask<void>> posts;
  // Far more posts than need to run at once, so that many children end close together, which is
  // when one could be missed.
  for (int i = 0; i < 160; ++i) posts.push_back(onLoop.link().postMessage("c1", "x"));
  int ok = 0;
  for (const Status& posted : onLoop.all(std::move(posts))) ok += posted.ok();
  EXPECT_EQ(ok, 160);
  // waitpid(-1) asks about any child at all: it gives a pid for a zombie, 0 when children are
  // still running, and -1 with ECHILD when none is left. errno is cleared first so that an old
  // value cannot pass for the answer.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "every child must have been waited for";
}

// A username needs all three: exit code 0, LoggedIn true and a Username that is a string. The exit
// code counts first, so a complete reply with exit 1 fails all the same, and text that is not JSON
// is taken as not logged in. Standard error is added to a failed exit with its white space folded:
// "dial unix", a line break, a tab and "/run/keybased.sock" become one line with single spaces.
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
    // A new link for each case, because a link keeps the outcome of its one status query.
    const ChatToolLink link;
    EXPECT_EQ(link.username(), c.username) << c.reply << " exit " << c.exitCode;
    EXPECT_EQ(link.statusFailure() ? link.statusFailure()->text() : "", c.failure) << c.reply;
  }
  const auto status = keybase_.callsOf(FakeKeybase::Kind::kStatus);
  // One query for each link, although both username() and statusFailure() were called on it.
  ASSERT_EQ(status.size(), std::size(cases));
  EXPECT_EQ(status[0].argv, (std::vector<std::string>{"status", "-j"}));
}

// A `keybase` of a few shell lines, first on PATH, for what the stand-in cannot be made to do.
class ScriptedTool {
 public:
  // Writes the script as an executable named keybase into a folder of its own and puts that folder
  // in front of PATH, so a lookup by name finds it before any installed client. PATH belongs to
  // the whole process, so a link has to be used while this object lives.
  explicit ScriptedTool(const std::string& script) {
    char folder[] = "/tmp/replybot-tool-XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    const std::string path = dir_ + "/keybase";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0700);
    const std::string text = "#!/bin/sh\n" + script + "\n";
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The file must be closed before anything runs it, as Linux refuses to execute a file that is
    // open for writing.
    close(fd);
    const char* old = std::getenv("PATH");
    savedPath_ = old ? old : "";
    setenv("PATH", (dir_ + ":" + savedPath_).c_str(), 1);
  }
  // Puts PATH back first and then removes the script before its folder, since rmdir works only on
  // an empty one.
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
  // The first client stays silent. The second closes its standard output and lives on, so the end
  // of the output alone must not count as the end of the run. The third writes without end and
  // meets the size limit.
  for (const auto& c : cases) {
    // The status branch exits before it gets to the case's command, so the link is made normally
    // and just the chat request gets stuck.
    ScriptedTool tool(
        "if [ \"$1\" = status ]; then echo '{\"Username\":\"b\",\"LoggedIn\":true}';"
        " exit 0; fi; " +
        c.api);
    const ChatToolLink link({.apiTimeout = 300ms, .maxReplyBytes = 100000});
    ASSERT_EQ(link.username(), "b");
    OnLoop onLoop(link);
    const auto startedAt = std::chrono::steady_clock::now();
    EXPECT_EQ(described(onLoop(onLoop.link().fetchConversation("c1"))),
              "error: read c1: " + c.error);
    // Ten seconds lie well above the 300 ms limit and well below the 30 s sleep, so this tells a
    // client that was killed from one that was waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 10s) << c.api;
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.api << ": the killed child was not reaped";
    EXPECT_EQ(errno, ECHILD);
  }

  ScriptedTool stuckStatus("sleep 30");
  // The status query has a time limit apart from that of the chat API. A link whose query gets
  // stuck can still be made; it has an empty username and a failure that says why.
  const ChatToolLink link({.statusTimeout = 300ms});
  EXPECT_EQ(link.username(), "");
  ASSERT_NE(link.statusFailure(), nullptr);
  EXPECT_EQ(link.statusFailure()->text(), "keybase status: no reply within 300 ms");
}

TEST(ChatToolLinkMissingToolTest, NoClientOnPathGivesEmptyUsernameAndStartErrors) {
  const char* oldPath = std::getenv("PATH");
  const std::string saved = oldPath ? oldPath : "";
  // A folder that does not exist makes the lookup fail with "No such file or directory". The link
  // and both requests need it, so PATH is set before the link is made.
  setenv("PATH", "/nonexistent-replybot-path", 1);
  const ChatToolLink link;
  OnLoop onLoop(link);
  auto read = onLoop(onLoop.link().fetchConversation("c1"));
  auto post = onLoop(onLoop.link().postMessage("c1", "x"));
  // Restored ahead of the checks, because an ASSERT that fails would return with PATH still
  // broken.
  setenv("PATH", saved.c_str(), 1);

  EXPECT_EQ(link.username(), "");
  ASSERT_NE(link.statusFailure(), nullptr);
  // The status query and both requests report the same cause; only the read puts the conversation
  // in front of it.
  EXPECT_EQ(link.statusFailure()->text(), "start keybase: No such file or directory");
  EXPECT_EQ(described(read), "error: read c1: start keybase: No such file or directory");
  EXPECT_EQ(described(post), "error: start keybase: No such file or directory");
}

TEST_F(ChatToolLinkTest, RequestsReachTheClientAsOneArgument) {
  const ChatToolLink link;
  // Holds what a shell, a format string or a JSON writer could spoil: a percent sign, quotes, a
  // backslash, braces, a line break, U+2028 and a C3 byte that lacks its second half.
  const std::string text = "100% \"sure\" \\o/ {x}\nsecond line <b>&amp;\xE2\x80\xA8 \xC3(";
  OnLoop onLoop(link);
  EXPECT_TRUE(onLoop(onLoop.link().fetchConversation("c0ffee")).ok());
  EXPECT_TRUE(onLoop(onLoop.link().postMessage("c0ffee", text)).ok());
  EXPECT_TRUE(onLoop(onLoop.link().postReaction("c0ffee", 42, ":-1:")).ok());

  // The request bytes are chat_api's; here they must arrive unchanged, as one argument, and
  // read as the request meant for the conversation.
  const std::string expected[] = {readRequest("c0ffee"), sendRequest("c0ffee", text),
                                  reactionRequest("c0ffee", 42, ":-1:")};
  const char* methods[] = {"read", "send", "reaction"};
  const auto api = keybase_.callsOf(FakeKeybase::Kind::kApi);
  ASSERT_EQ(api.size(), std::size(expected));
  for (std::size_t i = 0; i < api.size(); ++i) {
    // Comparing the whole list shows that the request was not split at its spaces or line break
    // and that no further argument was added.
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
  // Takes the entire limit, so a request that needs a share of the budget is refused one.
  ASSERT_TRUE(budget.tryTake(budget.limit()));
  const ChatToolLink link({.replyBudget = &budget});
  const std::string sent = R"({"result":{"message":"message sent","id":9}})";
  keybase_.setApiReply("read", readOne, 0);
  keybase_.setApiReply("send", sent, 0);
  keybase_.setApiReply("reaction", sent, 0);
  OnLoop onLoop(link);
  // The expected words are asked of the budget itself, so the test checks which error is passed on
  // and not how it is phrased.
  EXPECT_EQ(described(onLoop(onLoop.link().fetchConversation("c1"))),
            "error: read c1: keybase chat api: " + BudgetShare(&budget).exhausted().text());
  EXPECT_TRUE(onLoop(onLoop.link().postMessage("c1", "x")).ok());
  EXPECT_TRUE(onLoop(onLoop.link().postReaction("c1", 1, ":-1:")).ok());

  // The spaces in front leave the reply valid JSON but lift it over 65536 bytes, so its size is
  // the only thing wrong with it.
  keybase_.setApiReply("send", std::string(70'000, ' ') + sent, 0);
  EXPECT_EQ(described(onLoop(onLoop.link().postMessage("c1", "x"))),
            "error: keybase chat api: reply larger than 65536 bytes");
  // The share taken at the top is still the only one: the posts neither added to it nor released
  // part of it, even when one failed.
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
  OnLoop onLoop(link);
  for (const auto& c : cases) {
    // A plain read and an unread read both use the method read, so four prepared answers serve the
    // five requests below.
    for (const char* method : {"read", "send", "reaction", "list"}) {
      keybase_.setApiReply(method, c.reply, c.exitCode);
      keybase_.setApiStderr(method, c.stderrText);
    }
    const std::string where = c.reply + " exit " + std::to_string(c.exitCode);
    const auto read = onLoop(onLoop.link().fetchConversation("c1"));
    const Status send = onLoop(onLoop.link().postMessage("c1", "x"));
    const Status reaction = onLoop(onLoop.link().postReaction("c1", 1, ":-1:"));
    // And the catch-up's requests, which fail alike, unnamed.
    const auto list = onLoop(onLoop.link().listUnread());
    const auto unread = onLoop(onLoop.link().fetchUnread("c1"));
    // These stop the test if a request succeeded, because error() is taken from each result right
    // after.
    ASSERT_FALSE(read.ok()) << where;
    ASSERT_FALSE(send.ok()) << where;
    ASSERT_FALSE(reaction.ok()) << where;
    ASSERT_FALSE(list.ok()) << where;
    ASSERT_FALSE(unread.ok()) << where;
    // A read's error names the request.
    const std::pair<const Error*, std::string> errors[] = {{&read.error(), "read c1: "},
                                                           {&send.error(), ""},
                                                           {&reaction.error(), ""},
                                                           {&list.error(), ""},
                                                           {&unread.error(), ""}};
    for (const auto& [e, prefix] : errors) {
      const std::string expected = prefix + c.error;
      // For a JSON error the comparison ends after the prefix and "json: ", as the rest is the
      // reader's wording. Otherwise npos keeps the full text, so extra words fail too.
      EXPECT_EQ(e->text().substr(0, c.error == "json: " ? expected.size() : std::string::npos),
                expected)
          << where << " gave " << e->text();
    }
  }
}

TEST_F(ChatToolLinkTest, ChildsExitEndsItsReplyThoughAGrandchildHoldsThePipe) {
  keybase_.setApiReply("read", readOne, 0);
  // The grandchild inherits the writing end of the pipe, so the link sees no end of file when the
  // child exits. It has to finish the reply from the child's exit and the 200 ms of grace.
  keybase_.setApiGrandchild("read", true);
  const ChatToolLink link({.exitGrace = 200ms});
  OnLoop onLoop(link);
  const auto startedAt = std::chrono::steady_clock::now();
  auto entries = onLoop(onLoop.link().fetchConversation("c1"));
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - startedAt, 60s) << "not bound by the pipe";
  const auto grandchildren = keybase_.grandchildPids();
  ASSERT_EQ(grandchildren.size(), 1u);
  // Signal 0 sends nothing and only asks whether the pid still exists. It goes on existing until
  // the killed process has been reaped by whoever inherited it, hence the polling.
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return kill(grandchildren[0], 0) != 0; }, 10s))
      << "the grandchild was ended with its parent's group";
}

TEST_F(ChatToolLinkTest, ChildrenInFlightStayWithinTheBound) {
  // Each run takes 300 ms; with two slots, a third starts only after one of the first ended.
  keybase_.setApiDelay("send", 300);
  const ChatToolLink link({.maxChildren = 2});
  OnLoop onLoop(link);
  std::vector<ValueTask<void>> posts;
  for (int i = 0; i < 6; ++i) posts.push_back(onLoop.link().postMessage("c1", "x"));
  for (const Status& posted : onLoop.all(std::move(posts))) EXPECT_TRUE(posted.ok());
  std::vector<long long> starts;
  for (const auto& call : keybase_.apiCalls("send")) starts.push_back(call.ms);
  ASSERT_EQ(starts.size(), 6u);
  std::sort(starts.begin(), starts.end());
  // With two slots the starts come in pairs, at about 0, 0, 300, 300, 600 and 600 ms, so each is
  // some 300 ms after the one two places before it. Three at once would bring that gap near 0; 250
  // leaves room for timing.
  for (std::size_t i = 2; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 2], 250) << "three children at once, at run " << i;
  }
}

TEST_F(ChatToolLinkTest, ReadGivesUpItsStartInTimeWhileAPostWaitsForItsTurn) {
  // The one child slot held by a read that never answers, until the test kills it.
  keybase_.setApiHang("read", true);
  const ChatToolLink link({.readStartTimeout = 300ms, .maxChildren = 1});
  OnLoop onLoop(link);
  std::optional<Result<std::vector<ConversationEntry>>> held, late;
  std::optional<Status> sent;
  // The request starts as soon as the task is made: the wait below sees the client's call before
  // the loop has been turned once.
  Task holder = awaitInto(onLoop.link().fetchConversation("held"), held);
  ASSERT_TRUE(keybase_.waitForCalls(FakeKeybase::Kind::kApi, 1, 10s));
  // Lifted only after the first child is up and holds the slot. Later reads would be answered, so
  // the late one can fail for want of a slot alone.
  keybase_.setApiHang("read", false);

  // The post queues ahead of the late read, but readStartTimeout applies to reads and not to
  // posts. Turning the loop until the read has given up therefore leaves the post waiting.
  Task poster = awaitInto(onLoop.link().postMessage("c1", "x"), sent);
  Task lateReader = awaitInto(onLoop.link().fetchConversation("late"), late);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!lateReader.done() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(onLoop.loop().turn(50ms).ok());
  }
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(described(*late),
            "error: read late: start keybase: no free slot in time (at most 1 children at once)");
  // The post has waited past the read's limit by now, and is still waiting.
  EXPECT_FALSE(sent.has_value());
  EXPECT_TRUE(keybase_.apiCalls("send").empty());
  // Ends the held read with an error that names the signal, and frees the one slot, so the post
  // can now start.
  ASSERT_EQ(kill(keybase_.apiCalls("read").at(0).pid, SIGKILL), 0);
  while ((!holder.done() || !poster.done()) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(onLoop.loop().turn(50ms).ok());
  }
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->ok()) << sent->error().text();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(described(*held), "error: read held: signal: killed");
}

TEST_F(ChatToolLinkTest, ReadKeepsTheClientsOrder) {
  // Newest first, with an entry in the middle that has an error and no message. That entry keeps
  // its place, so the message after it is found at index 3. The reply is prepared for c1 alone.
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
  OnLoop onLoop(link);
  auto entries = onLoop(onLoop.link().fetchConversation("c1"));
  ASSERT_TRUE(entries.ok()) << entries.error().text();
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].message, (ChatMessage{3, "c1", "user1", "text", "where are you?"}));
  EXPECT_EQ((*entries)[1].message->contentType, "reaction");
  EXPECT_FALSE((*entries)[2].message.has_value());
  EXPECT_EQ((*entries)[2].errorText, "unable to decrypt");
  EXPECT_EQ((*entries)[3].message->body, "right here");

  auto other = onLoop(onLoop.link().fetchConversation("c2"));  // the built-in reply: none
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->empty());
}

// Builds one element of a messages array. The names are pasted in without escaping, so they must
// hold nothing that JSON would escape.
std::string unreadOf(const std::string& conv, std::uint64_t id, const std::string& sender,
                     std::int64_t sentAtMs) {
  return R"({"msg":{"id":)" + std::to_string(id) + R"(,"conversation_id":")" + conv +
         R"(","sender":{"username":")" + sender + R"("},"sent_at_ms":)" + std::to_string(sentAtMs) +
         R"(,"content":{"type":"text","text":{"body":"hi"}}}})";
}

// The catch-up through the link: its requests, the messages picked, the failures named.
TEST_F(ChatToolLinkTest, CatchUpListsReadsAndPicksThroughTheLink) {
  // catchUp() is not given the present as catchUpOnLoop is, so the times in the replies have to be
  // recent by the real clock.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  keybase_.setStatus(R"({"Username":"bot1","LoggedIn":true})");
  // c2 and c3 have no member status and are read all the same. The last conversation was active 5
  // ms after the epoch, too long ago to be read.
  keybase_.setApiReply("list", R"({"result":{"conversations":[)"
                               R"({"id":"c1","unread":true,"active_at_ms":)" +
                                   std::to_string(now) +
                                   R"(,"member_status":"active"},)"
                                   R"({"id":"c2","unread":true,"active_at_ms":)" +
                                   std::to_string(now) +
                                   R"(},)"
                                   R"({"id":"c3","unread":true,"active_at_ms":)" +
                                   std::to_string(now) +
                                   R"(},)"
                                   R"({"id":"old","unread":true,"active_at_ms":5}]}})");
  keybase_.setApiReplyFor("read", "c1",
                          R"({"result":{"messages":[)" + unreadOf("c1", 3, "alice", now - 1000) +
                              "," + unreadOf("c1", 2, "bot1", now - 2000) + "," +
                              unreadOf("c1", 1, "alice", now - 3000) + "]}}");
  keybase_.setApiReplyFor("read", "c2", "not json");
  keybase_.setApiReplyFor(
      "read", "c3", R"({"result":{"messages":[)" + unreadOf("c3", 7, "carol", now - 2500) + "]}}");
  const ChatToolLink link;
  ASSERT_EQ(link.username(), "bot1");
  OnLoop onLoop(link);
  const auto got = onLoop(onLoop.link().catchUp(nullptr));
  ASSERT_TRUE(got.ok());

  const auto picked = [](const CatchUpResult& r) {
    std::string out;
    for (const ChatMessage& m : r.messages)
      out += m.conversationId + "/" + std::to_string(m.id) + ";";
    // The first 25 characters are exactly "catch-up: read c2: json: ", which leaves out the
    // reader's own wording.
    for (const Error& e : r.failures) out += "[" + e.text().substr(0, 25) + "]";
    return out;
  };
  // Sent 3000, 2500 and 1000 ms ago, these come oldest first across both conversations. The bot's
  // own message 2 is missing, and the failure of c2 did not keep c3 from being read.
  EXPECT_EQ(picked(got.value()), "c1/1;c3/7;c1/3;[catch-up: read c2: json: ]");
  const auto api = keybase_.callsOf(FakeKeybase::Kind::kApi);
  ASSERT_EQ(api.size(), 4u);  // a list and three reads, the old conversation left alone
  // The order matters as well: the list comes first, then the reads in the order in which it named
  // the conversations.
  const std::string requests[] = {listUnreadRequest(), unreadReadRequest("c1"),
                                  unreadReadRequest("c2"), unreadReadRequest("c3")};
  for (std::size_t i = 0; i < api.size(); ++i) {
    EXPECT_EQ(api[i].argv, (std::vector<std::string>{"chat", "api", "-m", requests[i]})) << i;
  }
}

// A read of several MB is decoded on the pool: the loop goes on turning meanwhile (a timer
// armed again at every firing keeps firing on time, within a generous bound for a loaded
// machine), and the entries are those of the same read decoded on the loop thread. A small
// read never reaches the pool.
TEST_F(ChatToolLinkTest, ALargeReadIsDecodedOnThePoolWhileTheLoopTurns) {
  keybase_.setApiReplyFor("read", "small", readOne);
  keybase_.setApiReplyFor("read", "big", readOne);
  const ChatToolLink link;
  OnLoop onLoop(link);
  EXPECT_TRUE(onLoop(onLoop.link().fetchConversation("small")).ok());
  EXPECT_EQ(onLoop.pool().stepsStarted(), 0u) << "a small read went to the pool";

  keybase_.setReadReplyFill(24);
  // The same link wrapped without a pool decodes on the loop thread. Its entries are what the
  // pool's result is compared with further down.
  const LoopChatToolLink withoutPool(link, onLoop.loop());
  const auto onTheLoopThread = onLoop(withoutPool.fetchConversation("big"));
  ASSERT_TRUE(onTheLoopThread.ok()) << onTheLoopThread.error().text();
  // Makes sure the reply really has grown; a short one would stay off the pool and the rest of the
  // test would have nothing to observe.
  ASSERT_GT(onTheLoopThread->size(), 1000u);
  EXPECT_EQ(onLoop.pool().stepsStarted(), 0u) << "a link without a pool used one";

  using Clock = std::chrono::steady_clock;
  constexpr auto kEvery = 5ms;
  Clock::duration latest{0};
  Clock::time_point due{};
  std::size_t firings = 0, firingsWhileDecoding = 0;
  // latest keeps the largest delay between the time a firing was due and the time it came: due at
  // 100 ms and run at 103 ms gives 3. A loop held up by decoding would show as one large value.
  Timer tick(onLoop.loop(), [&] {
    latest = std::max(latest, Clock::now() - due);
    ++firings;
    // More steps started than finished means that the pool is decoding at this very moment, while
    // the loop runs this callback.
    if (onLoop.pool().stepsStarted() > onLoop.pool().stepsFinished()) ++firingsWhileDecoding;
    due = Clock::now() + kEvery;
    tick.armAt(due);
  });
  // due has to be set before the timer is armed, because the first firing already measures against
  // it.
  due = Clock::now() + kEvery;
  tick.armAt(due);
  const auto read = onLoop(onLoop.link().fetchConversation("big"));
  tick.cancel();
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(described(read), described(onTheLoopThread));
  // The small read and the one without a pool left no trace here, so this single step is the large
  // read.
  EXPECT_EQ(onLoop.pool().stepsFinished(), 1u);
  EXPECT_GT(firingsWhileDecoding, 0u) << "no turn of the loop while the pool decoded";
  EXPECT_LT(latest, 2s) << "the loop stood still for a while";
  EXPECT_GT(firings, 0u);
}

// A run destroyed while the pool decodes its read: the decode ends on the pool, its result and
// the reply are dropped there with the reply's share of the budget, and the loop turns on
// with nothing of the run left (under AddressSanitizer a touch of the frame would show).
TEST_F(ChatToolLinkTest, ARunDestroyedWhileItsReadDecodesLeavesItToThePool) {
  // 1 GiB, enough that the large reply gets its share and the read reaches the decoding step.
  MemoryBudget budget(std::size_t{1} << 30);
  keybase_.setApiReplyFor("read", "big", readOne);
  keybase_.setReadReplyFill(24);
  const ChatToolLink link({.replyBudget = &budget});
  OnLoop onLoop(link);
  std::optional<Result<std::vector<ConversationEntry>>> out;
  Task run = awaitInto(onLoop.link().fetchConversation("big"), out);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Ending the run any sooner would test a child still in flight and not a decode. The turns are
  // short so that the loop is left soon after the pool has begun.
  while (onLoop.pool().stepsStarted() == 0 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(onLoop.loop().turn(5ms).ok());
  }
  ASSERT_EQ(onLoop.pool().stepsStarted(), 1u) << "the read never reached the pool";
  // Destroys the run along with the step it awaits. out is a local declared before it and outlives
  // it.
  run.reset();
  // The loop is not turned during these two waits, so the decode has to end and the budget has to
  // be given back through the pool alone.
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return onLoop.pool().stepsFinished() == 1; }, 60s));
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return budget.held() == 0; }, 10s))
      << budget.held() << " bytes still held";
  // Gives the loop the chance to handle whatever the pool left for it, which must no longer lead
  // to the destroyed run.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(onLoop.loop().turn(10ms).ok());
  // Nothing resumed the run after its end, as that would have filled out, and no timer of its
  // request is still armed.
  EXPECT_FALSE(out.has_value());
  EXPECT_EQ(onLoop.loop().timersArmed(), 0u);
}

}  // namespace
}  // namespace replybot
