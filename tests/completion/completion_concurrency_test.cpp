#include <atomic>
#include <set>
#include <thread>

#include "completion/completion_client.h"
#include "standins/local_http_server.h"
#include "support/completion_test_support.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using completion_test::botBody;
using completion_test::botParams;
using completion_test::kKey;
using completion_test::kReply;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

// Every call is held by the server until all are in flight at once, so nothing in the client
// may serialise them; afterwards only a few idle connections may stay open.
TEST(CompletionClientConcurrency, ManyThreadsShareOneClient) {
  constexpr std::size_t kThreads = 32;
  auto started = HttpTestServer::start(
      [](const HttpRequest&) { return HttpReply::response(200, kReply).held(); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  const CompletionClient client(kKey, server.baseUrl() + "/v1", 30s);

  std::vector<std::optional<Result<CompletionResult>>> results(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] { results[i] = client.complete(botParams(std::to_string(i))); });
  }
  const bool allInFlight = server.waitForHeld(kThreads, 30s);
  server.releaseHeld();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(allInFlight) << server.held() << " of " << kThreads << " held";

  for (std::size_t i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i]->ok()) << i << ": " << results[i]->error().text();
    EXPECT_EQ(results[i]->value().id, "cmpl-3kQ9");
  }
  std::set<std::string> bodies;
  for (const auto& req : server.requests()) bodies.insert(req.body);
  ASSERT_EQ(bodies.size(), kThreads);
  for (std::size_t i = 0; i < kThreads; ++i) {
    const std::string prompt = std::to_string(i);
    EXPECT_EQ(bodies.count(botBody('"' + prompt + '"')), 1u) << i;
  }
  EXPECT_TRUE(server.waitForOpenConnectionsAtMost(4, 30s)) << server.openConnections();

  // The kept connections serve the next round.
  const std::size_t accepted = server.connectionsAccepted();
  server.setHandler([](const HttpRequest&) { return HttpReply::response(200, kReply); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.complete(botParams("again")).ok());
  EXPECT_EQ(server.connectionsAccepted(), accepted);
}

}  // namespace
}  // namespace replybot
