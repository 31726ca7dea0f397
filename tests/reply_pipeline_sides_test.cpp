// The loop pipeline over the real sides on the loop (LinkChatSide over the link's loop
// forms, ClientCompletionSide over a client on the same loop), against the stand-in client
// and the local test server: what reaches each peer, and what the pipeline makes of it.
#include <gtest/gtest.h>

#include <optional>

#include "chattool/chat_api.h"
#include "chattool/chat_tool_link.h"
#include "completion/completion_client.h"
#include "reply_pipeline.h"
#include "standins/local_http_server.h"
#include "support/fake_keybase_control.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeybase;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

constexpr char kRead[] =
    R"({"result":{"messages":[{"msg":{"id":7,"conversation_id":"c1","sender":{"username":"alice"},)"
    R"("content":{"type":"text","text":{"body":"what is up?"}}}}]}})";

// Cases: what the service answers, what the pipeline then posts, and what it logs.
TEST(SidesTest, TheLoopPipelineAnswersThroughTheRealSides) {
  FakeKeybase::markInheritedDescriptorsCloseOnExec();
  FakeKeybase keybase;
  keybase.installInEnvironment();
  keybase.setStatus(R"({"Username":"bot1","LoggedIn":true})");
  keybase.setApiReplyFor("read", "c1", kRead);
  struct Case {
    const char* name;
    HttpReply reply;
    std::string method;  // of the post: "send" or "reaction"
    std::string request;
    std::vector<std::string> logged;
  };
  const Case cases[] = {
      {"answered",
       HttpReply::response(200, R"({"id":"x","choices":[{"text":" not much","index":0}]})"),
       "send",
       sendRequest("c1", " not much"),
       {}},
      {"failed completion",
       HttpReply::response(500, "oops"),
       "reaction",
       reactionRequest("c1", 7, ":-1:"),
       {"[500:Unexpected] oops"}},
      {"empty completion",
       HttpReply::response(200, R"({"choices":[{"text":"  "}]})"),
       "reaction",
       reactionRequest("c1", 7, ":-1:"),
       {"completion returned an empty text"}},
  };
  auto started = HttpTestServer::start([](const HttpRequest&) { return HttpReply::hang(); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  auto made = EventLoop::create();
  ASSERT_TRUE(made.ok());
  EventLoop& loop = *made.value();
  auto pool = DecodePool::create(1);
  ASSERT_TRUE(pool.ok());

  const ChatToolLink link;
  ASSERT_EQ(link.username(), "bot1");
  const LoopChatToolLink onLoop(link, loop, pool->get());
  const CompletionClient client(loop, "sk-test", server.baseUrl() + "/v1", 10s);
  const LinkChatSide chat(onLoop);
  const ClientCompletionSide completion(client);
  std::vector<std::string> logged;
  ReplyCounts counts;
  const ReplyPipeline pipeline(
      chat, completion, [&](const Error& e) { logged.push_back(e.text()); }, &counts);
  for (const Case& row : cases) {
    server.setHandler([&row](const HttpRequest&) { return row.reply; });
    logged.clear();
    const std::size_t posts = keybase.apiCalls(row.method).size();
    Task run = pipeline.routeMessage(ChatMessage{7, "c1", "alice", "text", "what is up?"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!run.done() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_TRUE(loop.turn(50ms).ok());
    }
    ASSERT_TRUE(run.done()) << row.name;
    const auto calls = keybase.apiCalls(row.method);
    ASSERT_EQ(calls.size(), posts + 1) << row.name;
    EXPECT_EQ(calls.back().argv, (std::vector<std::string>{"chat", "api", "-m", row.request}))
        << row.name;
    EXPECT_EQ(logged, row.logged) << row.name;
    // The prompt is the read's: the message answered is its last line.
    EXPECT_NE(server.requests().back().body.find(R"(alice: what is up?\n"])"), std::string::npos)
        << row.name << ": " << server.requests().back().body;
  }
  EXPECT_EQ(counts.answered, 1u);
  EXPECT_EQ(counts.failed, 2u);
  EXPECT_EQ(counts.inFlight, 0u);
}

}  // namespace
}  // namespace replybot
