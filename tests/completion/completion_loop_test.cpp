// The client on the test's event loop: completeOnLoop() awaited by runs on the loop thread,
// turned by the test, against the local test server.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <functional>
#include <optional>
#include <set>

#include "completion/completion_client.h"
#include "completion/completion_codec.h"
#include "completion/transfer_engine.h"
#include "standins/local_http_server.h"
#include "support/completion_test_support.h"
#include "support/loop_test_support.h"

namespace replybot {
namespace {

using testing::newLoop;
using testing::turnUntil;

using namespace std::chrono_literals;
using completion_test::botBody;
using completion_test::botParams;
using completion_test::kKey;
using completion_test::kReply;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

std::string text(const Result<CompletionResult>& r) {
  return r.ok() ? "(ok " + r->id + ")" : r.error().text();
}

// The text with every run of digits as one '#', and without the note of a wait in the
// engine's queue: what a time limit's text says of the time it took differs from call to
// call, and a call that waited less than a millisecond for curl gets no note.
std::string withoutFigures(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      out += c;
    } else if (out.empty() || out.back() != '#') {
      out += '#';
    }
  }
  constexpr std::string_view kQueued = ", after waiting # ms for a connection";
  if (out.ends_with(kQueued)) out.resize(out.size() - kQueued.size());
  return out;
}

Task completeInto(const CompletionClient& client, CompletionParams params,
                  std::optional<Result<CompletionResult>>& out) {
  out.emplace(co_await client.completeOnLoop(std::move(params)));
}

// One call awaited by a run on `loop`, the loop turned on this thread until it is over.
Result<CompletionResult> onLoop(EventLoop& loop, const CompletionClient& client,
                                CompletionParams params) {
  std::optional<Result<CompletionResult>> out;
  Task run = completeInto(client, std::move(params), out);
  if (!turnUntil(
          loop, [&] { return out.has_value(); }, 60s)) {
    return Error("the run did not end");
  }
  return std::move(*out);
}

// What each reply makes of a call: its result, exactly but for the figures of a time limit's
// text, and the request that went, the bot's own whatever the reply.
TEST(CompletionClientOnLoop, EachReplyEndsTheCallAsItShould) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string endless = "Content-Length: 1000000000\r\n\r\n";
  const std::string big(kMaxCompletionReplyBytes, 'x');
  const std::string test = "(ok cmpl-#kQ#)";  // kReply's id
  struct Case {
    const char* name;
    HttpReply reply;
    std::string result;  // text(), withoutFigures
    std::string prompt = "Q: hi\nA:";
    bool withBudget = false;
  };
  const Case cases[] = {
      {"success", HttpReply::response(200, kReply), test},
      {"success, then more of the body", HttpReply::response(201, std::string(kReply) + " junk"),
       test},
      {"success value, then silence",
       HttpReply::raw(ok + "Content-Length: 100000\r\n\r\n" + kReply).thenHang(), test},
      {"null", HttpReply::response(200, " null"), "(ok )"},
      {"service error", HttpReply::response(503, R"({"error":{"type":"t","message":"busy"}})"),
       "[#:t] busy"},
      {"unexpected error body", HttpReply::response(500, "oops"), "[#:Unexpected] oops"},
      {"cut success body", HttpReply::response(200, R"({"id":"cut)"),
       "invalid json response: unexpected EOF"},
      {"not json", HttpReply::response(200, "<html>"),
       "invalid json response: json: The JSON document has an improper structure: missing or "
       "superfluous commas, braces, missing keys, etc."},
      {"endless success body",
       HttpReply::raw(ok + endless + R"({"choices":[{"text":")" + big).thenHang(),
       "invalid json response: reply body larger than # bytes"},
      {"endless error body",
       HttpReply::raw("HTTP/1.1 503 Busy\r\n" + endless + big + big).thenHang(),
       "failed to read from body: reply body larger than # bytes"},
      {"error body past the budget", HttpReply::response(500, std::string(2 << 20, 'y')),
       "failed to read from body: replies held in memory would pass their budget of # bytes", "x",
       true},
      {"closed before a reply", HttpReply::raw("").thenClose(), "Empty reply from server"},
      {"no answer", HttpReply::hang(),
       "Operation timed out after # milliseconds with # bytes received"},
      {"success body held back", HttpReply::raw(ok + "Content-Length: 50\r\n\r\n{").thenHang(),
       "invalid json response: Operation timed out after # milliseconds with # out of # bytes "
       "received"},
      {"the key echoed", HttpReply::response(401, std::string("bad key ") + kKey),
       "[#:Unexpected] bad key [redacted]"},
      {"prompt to escape", HttpReply::response(200, kReply), test, "\"<b>\"\n\u2028 \\"},
  };
  auto started =
      HttpTestServer::start([](const HttpRequest&) { return HttpReply::response(200, kReply); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  MemoryBudget budget(std::size_t{1} << 20);
  constexpr auto kLimit = 1500ms;
  const std::string base = server.baseUrl() + "/v1";
  {
    const CompletionClient client(*loop, kKey, base, kLimit);
    const CompletionClient budgeted(*loop, kKey, base, kLimit, &budget);
    for (const Case& row : cases) {
      server.setHandler([&row](const HttpRequest&) { return row.reply; });
      const std::size_t before = server.requestCount();
      const auto got = onLoop(*loop, row.withBudget ? budgeted : client, botParams(row.prompt));
      EXPECT_EQ(withoutFigures(text(got)), row.result) << row.name;
      EXPECT_EQ(text(got).find(kKey), std::string::npos) << row.name << ": " << text(got);
      if (got.ok() && !got->choices.empty()) {
        EXPECT_EQ(got->created, 1589478378) << row.name;
        ASSERT_EQ(got->choices.size(), 1u) << row.name;
        EXPECT_EQ(got->choices[0].text, "\n\nThis is a test") << row.name;
        EXPECT_EQ(got->choices[0].finishReason, "length") << row.name;
      }
      EXPECT_EQ(budget.held(), 0u) << row.name;

      const auto requests = server.requests();
      ASSERT_EQ(requests.size(), before + 1) << row.name;
      const HttpRequest& sent = requests[before];
      EXPECT_EQ(sent.method, "POST") << row.name;
      EXPECT_EQ(sent.target, "/v1/engines/davinci/completions") << row.name;
      // The codec's text of the request, its own tests say what that is.
      EXPECT_EQ(sent.body, encodeCompletionRequest(botParams(row.prompt)).value()) << row.name;
      EXPECT_EQ(sent.header("Content-Type"), "application/json") << row.name;
      EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey) << row.name;
      EXPECT_EQ(sent.header("Expect"), std::nullopt) << row.name;
      EXPECT_EQ(sent.header("Content-Length"), std::to_string(sent.body.size())) << row.name;
    }
  }

  EXPECT_EQ(server.requests().front().body, botBody(R"("Q: hi\nA:")"));

  // What fails before a request: nothing reaches the server.
  CompletionParams unencodable = botParams("x");
  unencodable.temperature = std::nanf("");
  const std::size_t before = server.requestCount();
  {
    const CompletionClient client(*loop, kKey, base, kLimit);
    const auto got = onLoop(*loop, client, unencodable);
    EXPECT_EQ(text(got), "failed encoding json: json: unsupported value: NaN");
  }
  EXPECT_EQ(server.requestCount(), before);
}

Task completeOne(const CompletionClient& client, std::string prompt,
                 std::optional<Result<CompletionResult>>& out) {
  out.emplace(co_await client.completeOnLoop(botParams(std::move(prompt))));
}

// 200 runs on one loop, each awaiting a call the server holds until all 200 are in flight:
// nothing may serialise them, and each gets its own reply to its own request.
TEST(CompletionClientOnLoop, TwoHundredCallsInFlightAtOnceOnOneLoop) {
  constexpr std::size_t kCalls = 200;
  auto started = HttpTestServer::start([](const HttpRequest& req) {
    // The reply's id is the prompt, so that each run can tell its own reply.
    const auto at = req.body.find("[\"");
    const std::string prompt = req.body.substr(at + 2, req.body.find('"', at + 2) - at - 2);
    return HttpReply::response(200, R"({"id":")" + prompt + R"(","choices":[]})").held();
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  const std::size_t ownRegistrations = loop->registrations();
  {
    const CompletionClient client(*loop, kKey, server.baseUrl() + "/v1", 60s);
    std::vector<std::optional<Result<CompletionResult>>> results(kCalls);
    std::vector<Task> runs;
    for (std::size_t i = 0; i < kCalls; ++i) {
      runs.push_back(completeOne(client, "p" + std::to_string(i), results[i]));
    }
    const bool allInFlight = turnUntil(
        *loop, [&] { return server.held() == kCalls; }, 60s);
    server.releaseHeld();
    ASSERT_TRUE(allInFlight) << server.held() << " of " << kCalls << " held";
    ASSERT_TRUE(turnUntil(
        *loop,
        [&] {
          return std::all_of(runs.begin(), runs.end(), [](const Task& t) { return t.done(); });
        },
        60s));
    for (std::size_t i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(results[i]->ok()) << i << ": " << text(*results[i]);
      EXPECT_EQ(results[i]->value().id, "p" + std::to_string(i));
    }
    std::set<std::string> bodies;
    for (const auto& req : server.requests()) bodies.insert(req.body);
    EXPECT_EQ(bodies.size(), kCalls);
    // Once idle, the engine leaves only its linger's timer, and after it nothing.
    ASSERT_TRUE(turnUntil(
        *loop, [&] { return loop->timersArmed() == 0; }, TransferEngine::kIdleLinger + 30s));
    EXPECT_EQ(loop->registrations(), ownRegistrations);
  }
}

// Over HTTPS the loop's calls wait for the first handshake to learn the server's protocol
// (this one speaks HTTP/1.1 only), then each call in flight has a connection of its own but
// no more, and what stays open serves the next burst without a handshake.
TEST(CompletionClientOnLoop, HttpsBurstsShareTheirConnections) {
  auto certs = testing::makeTestCertificates();
  ASSERT_TRUE(certs.ok()) << certs.error().text();
  completion_test::ScopedEnv trust("SSL_CERT_FILE", certs.value()->caFile.c_str());
  auto started = HttpTestServer::start(
      [](const HttpRequest&) { return HttpReply::response(200, kReply).held(); },
      certs.value()->serverFiles());
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  const CompletionClient client(*loop, kKey, server.baseUrl() + "/v1", 30s);
  constexpr std::size_t kCalls = 16;
  const auto burst = [&](const char* stem, std::size_t calls) {
    std::vector<std::optional<Result<CompletionResult>>> results(calls);
    std::vector<Task> runs;
    for (std::size_t i = 0; i < calls; ++i) {
      runs.push_back(completeOne(client, stem + std::to_string(i), results[i]));
    }
    const bool allInFlight = turnUntil(
        *loop, [&] { return server.held() == calls; }, 30s);
    server.releaseHeld();
    EXPECT_TRUE(allInFlight) << stem << ": " << server.held() << " of " << calls << " held";
    EXPECT_TRUE(turnUntil(
        *loop,
        [&] {
          return std::all_of(runs.begin(), runs.end(), [](const Task& t) { return t.done(); });
        },
        30s));
    server.holdAgain();
    for (const auto& r : results) EXPECT_TRUE(r && r->ok()) << stem << ": " << (r ? text(*r) : "");
  };
  burst("first", kCalls);
  EXPECT_LE(server.connectionsAccepted(), kCalls);
  EXPECT_GE(server.fullHandshakes(), 1u);
  const std::size_t accepted = server.connectionsAccepted();
  const std::size_t handshakes = server.fullHandshakes() + server.resumedHandshakes();
  burst("again", server.openConnections());
  EXPECT_EQ(server.connectionsAccepted(), accepted);
  EXPECT_EQ(server.fullHandshakes() + server.resumedHandshakes(), handshakes);
}

// A run destroyed while its call is in flight: its transfer leaves the engine, its share of
// the budget comes back at once, the client goes on serving the next call, and once idle
// nothing of either call is left on the loop.
TEST(CompletionClientOnLoop, ARunDestroyedMidCallLeavesNothingBehind) {
  auto started = HttpTestServer::start([](const HttpRequest& req) {
    if (req.body.find("hang") != std::string::npos) {
      return HttpReply::raw("HTTP/1.1 500 Oops\r\nContent-Length: 900000\r\n\r\n" +
                            std::string(500000, 'z'))
          .thenHang();
    }
    return HttpReply::response(200, kReply);
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  const std::size_t ownRegistrations = loop->registrations();
  MemoryBudget budget(std::size_t{8} << 20);
  const CompletionClient client(*loop, kKey, server.baseUrl() + "/v1", 60s, &budget);

  std::optional<Result<CompletionResult>> hung;
  Task run = completeOne(client, "hang", hung);
  ASSERT_TRUE(turnUntil(
      *loop, [&] { return budget.held() >= 500000; }, 30s))
      << "the error body never came in: " << budget.held();
  run.reset();
  EXPECT_FALSE(hung.has_value());
  EXPECT_EQ(budget.held(), 0u);

  const auto next = onLoop(*loop, client, botParams("next"));
  EXPECT_TRUE(next.ok()) << text(next);
  ASSERT_TRUE(turnUntil(
      *loop, [&] { return loop->timersArmed() == 0; }, TransferEngine::kIdleLinger + 30s));
  EXPECT_EQ(loop->registrations(), ownRegistrations) << "a socket of the cut call is watched";
}

}  // namespace
}  // namespace replybot
