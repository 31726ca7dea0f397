#include <future>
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
using completion_test::LoopClient;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

// A call for each prompt, a run each, all in flight at once; get() waits for them all.
class Burst {
 public:
  Burst(const LoopClient& client, const std::vector<std::string>& prompts) {
    for (const auto& p : prompts) calls_.push_back(client.start(botParams(p)));
  }
  std::vector<Result<CompletionResult>> get() {
    std::vector<Result<CompletionResult>> out;
    for (auto& c : calls_) out.push_back(c.get());
    return out;
  }

 private:
  std::vector<std::future<Result<CompletionResult>>> calls_;
};

std::vector<std::string> prompts(std::size_t n, const std::string& stem) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(stem + std::to_string(i));
  return out;
}

std::string text(const Result<CompletionResult>& r) {
  return r.ok() ? "(ok)" : r.error().text();
}

// Every call is held by the server until all are in flight at once, so nothing in the client
// may serialise them. Over HTTP/1.1 each call in flight needs a connection of its own, and the
// next burst right after takes up the connections of the last, whichever run made them; once
// the client has stayed idle a while, none is left open.
TEST(CompletionClientConcurrency, ManyCallsInFlightShareOneClient) {
  constexpr std::size_t kCalls = 32;
  auto started = HttpTestServer::start(
      [](const HttpRequest&) { return HttpReply::response(200, kReply).held(); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  const LoopClient client(kKey, server.baseUrl() + "/v1", 30s);

  for (const char* stem : {"", "again"}) {
    Burst burst(client, prompts(kCalls, stem));
    const bool allInFlight = server.waitForHeld(kCalls, 30s);
    server.releaseHeld();
    const auto results = burst.get();
    ASSERT_TRUE(allInFlight) << stem << ": " << server.held() << " of " << kCalls << " held";
    server.holdAgain();

    for (std::size_t i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(results[i].ok()) << stem << i << ": " << results[i].error().text();
      EXPECT_EQ(results[i].value().id, "cmpl-3kQ9");
    }
    EXPECT_EQ(server.connectionsAccepted(), kCalls) << stem;
  }
  std::set<std::string> bodies;
  for (const auto& req : server.requests()) bodies.insert(req.body);
  ASSERT_EQ(bodies.size(), 2 * kCalls);
  for (const char* stem : {"", "again"}) {
    for (std::size_t i = 0; i < kCalls; ++i) {
      const std::string prompt = stem + std::to_string(i);
      EXPECT_EQ(bodies.count(botBody('"' + prompt + '"')), 1u) << prompt;
    }
  }
  EXPECT_TRUE(server.waitForOpenConnectionsAtMost(0, 30s)) << server.openConnections();
}

// Over HTTPS a burst waits for the first handshake to learn whether the server multiplexes;
// this one speaks HTTP/1.1 only, so each call in flight may have a connection of its own, but
// no more, and what stays open serves the next burst without a handshake.
TEST(CompletionClientConcurrency, HttpsBurstOpensNoMoreConnectionsThanCallsInFlight) {
  auto certs = testing::makeTestCertificates();
  ASSERT_TRUE(certs.ok()) << certs.error().text();
  completion_test::ScopedEnv trust("SSL_CERT_FILE", certs.value()->caFile.c_str());
  auto started = HttpTestServer::start(
      [](const HttpRequest&) { return HttpReply::response(200, kReply).held(); },
      certs.value()->serverFiles());
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  const LoopClient client(kKey, server.baseUrl() + "/v1", 30s);

  for (const std::size_t calls : {std::size_t{12}, std::size_t{24}}) {
    Burst burst(client, prompts(calls, "tls"));
    const bool allInFlight = server.waitForHeld(calls, 30s);
    server.releaseHeld();
    for (const auto& r : burst.get()) EXPECT_TRUE(r.ok()) << text(r);
    ASSERT_TRUE(allInFlight) << server.held() << " of " << calls << " held";
    EXPECT_LE(server.connectionsAccepted(), calls);
    EXPECT_GE(server.fullHandshakes(), 1u);
    server.holdAgain();
  }

  server.setHandler([](const HttpRequest&) { return HttpReply::response(200, kReply); });
  const std::size_t accepted = server.connectionsAccepted();
  const std::size_t handshakes = server.fullHandshakes() + server.resumedHandshakes();
  Burst again(client, prompts(server.openConnections(), "again"));
  for (const auto& r : again.get()) EXPECT_TRUE(r.ok()) << text(r);
  EXPECT_EQ(server.connectionsAccepted(), accepted);
  EXPECT_EQ(server.fullHandshakes() + server.resumedHandshakes(), handshakes);
}

// With one call held in flight the loop sleeps in epoll_wait on its socket; calls started
// meanwhile must go at once rather than wait for that socket (a second each).
TEST(CompletionClientConcurrency, CallsHandedOverDuringAPollGoAtOnce) {
  constexpr int kLater = 5;
  auto started = HttpTestServer::start([](const HttpRequest& req) {
    HttpReply reply = HttpReply::response(200, kReply);
    return req.body.find("first") != std::string::npos ? reply.held() : reply;
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  const LoopClient client(kKey, server.baseUrl() + "/v1", 30s);

  Burst first(client, {"first"});
  ASSERT_TRUE(server.waitForHeld(1, 30s));
  std::this_thread::sleep_for(50ms);  // into the poll
  const auto start = Clock::now();
  for (int i = 0; i < kLater; ++i) {
    auto r = client.complete(botParams("later"));
    EXPECT_TRUE(r.ok()) << i << ": " << text(r);
  }
  const auto took = Clock::now() - start;
  EXPECT_EQ(server.held(), 1u);
  server.releaseHeld();
  EXPECT_TRUE(first.get()[0].ok());
  // Generous for loaded machines, yet below what waiting out each poll would take.
  EXPECT_LT(took, kLater * 600ms);
}

// Every call in flight keeps its own limit and its own bounds: a hanging call ends at its
// time limit, an endless one at the reply bound, and neither disturbs the others.
TEST(CompletionClientConcurrency, LimitsAndBoundsHoldPerCallInFlight) {
  constexpr std::size_t kEach = 6;
  const std::string endless = "Content-Length: 1000000000\r\n\r\n";
  auto started = HttpTestServer::start([&](const HttpRequest& req) {
    if (req.body.find("hang") != std::string::npos) return HttpReply::hang();
    if (req.body.find("endless") != std::string::npos) {
      return HttpReply::raw("HTTP/1.1 503 Busy\r\n" + endless)
          .thenRepeat("x", 3 * kMaxCompletionReplyBytes)
          .thenHang();
    }
    return HttpReply::response(200, kReply).then(100ms, "");
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  constexpr auto kLimit = 1500ms;
  const LoopClient client(kKey, server.baseUrl() + "/v1", kLimit);

  std::vector<std::string> all;
  for (const char* kind : {"hang", "endless", "fine"}) {
    for (const auto& p : prompts(kEach, kind)) all.push_back(p);
  }
  const auto start = Clock::now();
  Burst burst(client, all);
  const auto results = burst.get();
  EXPECT_LT(Clock::now() - start, kLimit + 10s);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string& p = all[i];
    const Result<CompletionResult>& r = results[i];
    if (p.rfind("hang", 0) == 0) {
      EXPECT_NE(text(r).find("timed out"), std::string::npos) << p << ": " << text(r);
    } else if (p.rfind("endless", 0) == 0) {
      EXPECT_EQ(text(r), "failed to read from body: reply body larger than 4194304 bytes") << p;
    } else {
      EXPECT_TRUE(r.ok()) << p << ": " << text(r);
    }
  }
}

}  // namespace
}  // namespace replybot
