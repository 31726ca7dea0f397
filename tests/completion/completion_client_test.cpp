/*
 * Runs the completion client against a local HTTP server, plain and over TLS, and checks both what
 * it sends and how it turns each kind of answer into a result or an error text. The fixtures start
 * a server per test with a good default reply. A test sets the answer first, makes the call
 * second, and then reads the requests and connection counts that the server recorded. The macro
 * for failed calls also checks that the error text does not contain the key.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "completion/completion_client.h"
#include "standins/local_http_server.h"
#include "support/completion_test_support.h"
#include "support/open_descriptors.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using completion_test::botBody;
using completion_test::botParams;
using completion_test::kKey;
using completion_test::kReply;
using completion_test::LoopClient;
using completion_test::ScopedEnv;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::openDescriptors;
using Clock = std::chrono::steady_clock;

// A success becomes "(ok)", so comparing it with an expected error fails with a readable message
// instead of asking a good result for its error.
std::string text(const Result<CompletionResult>& r) {
  return r.ok() ? "(ok)" : r.error().text();
}

// Starting rfind() at position 0 lets it match only at the beginning, without scanning the rest of
// s. An empty prefix matches any string, which the time limit table relies on for its unprefixed
// row.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Every failure is checked for the key, whatever else the test looks at.
#define EXPECT_FAILS_WITHOUT_KEY(result, context)                    \
  do {                                                               \
    ASSERT_FALSE((result).ok()) << context;                          \
    EXPECT_EQ((result).error().text().find(kKey), std::string::npos) \
        << context << ": " << text(result);                          \
  } while (0)

// Gives each test a server of its own, so request and connection counts start anew and can be
// compared with exact numbers.
class CompletionClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s =
        HttpTestServer::start([](const HttpRequest&) { return HttpReply::response(200, kReply); });
    // A fatal failure in SetUp() makes GoogleTest skip the test body, so tests can use server
    // without checking it for null.
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(s).value();
  }

  // The handler keeps its own copy of the reply and gives it to every request until the next call
  // replaces it.
  void answer(HttpReply reply) {
    server->setHandler([reply](const HttpRequest&) { return reply; });
  }

  // Makes a new client each time. Tests that look at connection reuse, or at a client's state
  // after a failure, keep the result in a variable; in client().complete(...) the client is gone
  // at the end of the statement.
  LoopClient client(std::chrono::milliseconds timeout = 10s) const {
    return LoopClient(kKey, server->baseUrl() + "/v1", timeout);
  }

  std::unique_ptr<HttpTestServer> server;
};

TEST_F(CompletionClientTest, SendsTheBotsRequestExactly) {
  auto r = client().complete(botParams("Q: \"hi\" <b>\nA:"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/engines/davinci/completions");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(req.header("Expect"), std::nullopt);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(req.body.size()));
  EXPECT_EQ(req.body, botBody(R"("Q: \"hi\" \u003cb\u003e\nA:")"));

  EXPECT_EQ(r->id, "cmpl-3kQ9");
  EXPECT_EQ(r->created, 1589478378);
  ASSERT_EQ(r->choices.size(), 1u);
  EXPECT_EQ(r->choices[0].text, "\n\nThis is a test");
  EXPECT_EQ(r->choices[0].finishReason, "length");
}

// libcurl by default adds "Expect: 100-continue" to large HTTP/1.1 POST bodies and then waits for
// the server's go-ahead, which would delay the call. The prompt of 2 << 20 bytes, 2 MiB, is there
// to provoke that.
TEST_F(CompletionClientTest, LargeBodiesGoWithoutExpectContinue) {
  auto r = client().complete(botParams(std::string(2 << 20, 'x')));
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Expect"), std::nullopt);
  // The body with an empty prompt already counts the two quotes, and 'x' needs no escaping, so the
  // prompt adds exactly 2097152 bytes.
  EXPECT_EQ(reqs[0].body.size(), botBody("\"\"").size() + (2 << 20));
}

TEST_F(CompletionClientTest, AddressIsTheBaseAsGivenPlusThePath) {
  // The path is joined as plain text: a base ending in a slash gives a double slash, and a base
  // without /v1 gives a target without it.
  const std::pair<std::string, std::string> cases[] = {
      {"/v1", "/v1/engines/davinci/completions"},
      {"/v1/", "/v1//engines/davinci/completions"},
      {"", "/engines/davinci/completions"},
  };
  for (const auto& [suffix, target] : cases) {
    LoopClient c(kKey, server->baseUrl() + suffix);
    auto r = c.complete(botParams("x"));
    ASSERT_TRUE(r.ok()) << suffix << ": " << r.error().text();
    // The server collects the requests of all the clients made in this loop, so the last one
    // belongs to this row.
    EXPECT_EQ(server->requests().back().target, target) << suffix;
  }
}

TEST_F(CompletionClientTest, UnencodableParamsSendNothing) {
  CompletionParams p = botParams("x");
  // NaN has no JSON form, so encoding fails before anything goes to the network and the request
  // count stays at zero.
  p.temperature = std::nanf("");
  auto r = client().complete(p);
  EXPECT_FAILS_WITHOUT_KEY(r, "NaN");
  EXPECT_EQ(text(r), "failed encoding json: json: unsupported value: NaN");
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(CompletionClientTest, ServiceErrorsCarryTheHttpStatus) {
  const std::string envelope = R"({"error":{"status_code":1,"type":"type","message":"message"}})";
  const std::string pretty =
      "{\n  \"error\": {\n    \"code\": null,\n    \"message\": \"Engine not found\",\n"
      "    \"param\": null,\n    \"type\": \"invalid_request_error\"\n  }\n}\n";
  struct Case {
    int status;
    std::string body;
    std::string expected;
  };
  // Type and message are taken from the body only if all of it is one JSON value of the expected
  // shape, white space around it allowed. Missing parts then come out empty, so {} gives "[404:]
  // ". Otherwise the type is Unexpected and the raw body follows, as for the envelope with " more"
  // after it or a status_code that is a string.
  const Case cases[] = {
      {500, "oops", "[500:Unexpected] oops"},
      {429, "", "[429:Unexpected] "},
      {404, "{}", "[404:] "},
      {404, pretty, "[404:invalid_request_error] Engine not found"},
      {400, envelope + " more", "[400:Unexpected] " + envelope + " more"},
      {503, envelope, "[503:type] message"},
      {503, "\r\n " + envelope + "\n", "[503:type] message"},
      {400, "null", "[400:] "},
      {400, R"({"error":null})", "[400:] "},
      {400, R"({"error":{"message":"no type"}})", "[400:] no type"},
      {400, R"({"error":"x"})", R"([400:Unexpected] {"error":"x"})"},
      {429, R"({"error":{"status_code":"429"}})",
       R"([429:Unexpected] {"error":{"status_code":"429"}})"},
      {300, "choose", "[300:Unexpected] choose"},
      {399, "", "[399:Unexpected] "},
      {418, "\xff\xfe binary", "[418:Unexpected] \xff\xfe binary"},
      // A server that echoes the key must not make it leak.
      {401, R"({"error":{"type":"auth","message":"bad key sk-Qz81-test-key-d3b4e7"}})",
       "[401:auth] bad key [redacted]"},
  };
  LoopClient c = client();
  for (const auto& row : cases) {
    answer(HttpReply::response(row.status, row.body));
    auto r = c.complete(botParams("x"));
    EXPECT_FAILS_WITHOUT_KEY(r, row.status << " " << row.body);
    EXPECT_EQ(text(r), row.expected) << row.status << " " << row.body;
  }
  // Failure bodies are read to their end, so the connection stayed usable throughout.
  EXPECT_EQ(server->connectionsAccepted(), 1u);
}

TEST_F(CompletionClientTest, SuccessStatusesDecodeTheFirstValue) {
  struct Case {
    HttpReply reply;
    std::string id;  // expected; "" for an empty result
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // Here, unlike in error bodies, whatever follows the first value is ignored. The last three rows
  // deliver the body in different ways: as chunks of 5 and 6 bytes, up to the closing of the
  // connection, and in two pieces of 6 and 5 bytes that together make the promised 11.
  const Case cases[] = {
      {HttpReply::response(200, kReply), "cmpl-3kQ9"},
      {HttpReply::response(299, kReply), "cmpl-3kQ9"},
      {HttpReply::response(201, std::string(kReply) + "\n{\"and\":\"more\"} junk"), "cmpl-3kQ9"},
      {HttpReply::response(200, " \n null"), ""},
      {HttpReply::response(200, R"({"id":"x","usage":{"a":[1,{}]},"system_fingerprint":"f"})"),
       "x"},
      {HttpReply::raw(
           head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"id\"\r\n6\r\n:\"ch\"}\r\n0\r\n\r\n"),
       "ch"},
      {HttpReply::raw(head + "Connection: close\r\n\r\n{\"id\":\"closed\"}").thenClose(), "closed"},
      {HttpReply::raw(head + "Content-Length: 11\r\n\r\n{\"id\":").then(50ms, "\"sl\"}"), "sl"},
  };
  LoopClient c = client();
  for (const auto& row : cases) {
    answer(row.reply);
    auto r = c.complete(botParams("x"));
    ASSERT_TRUE(r.ok()) << row.reply.pieces[0].bytes << ": " << r.error().text();
    EXPECT_EQ(r->id, row.id) << row.reply.pieces[0].bytes;
  }
}

TEST_F(CompletionClientTest, SuccessStatusesWithoutAReplyFail) {
  struct Case {
    int status;
    std::string body;
    std::string expected;  // exact when it ends in ':'-less text, else a prefix (see below)
    bool exact;
  };
  // "EOF" stands for a body without any value, empty or only white space, and "unexpected EOF" for
  // a value cut short. Rows with exact set to false pin just the prefix, leaving the decoder's own
  // wording free to change.
  const Case cases[] = {
      {200, "", "invalid json response: EOF", true},
      {204, "", "invalid json response: EOF", true},
      {200, "  \n", "invalid json response: EOF", true},
      {200, R"({"id":"cut)", "invalid json response: unexpected EOF", true},
      {200, "[]", "invalid json response: json: ", false},
      {200, "oops", "invalid json response: json: ", false},
      {200, R"({"created":"x"})", "invalid json response: json: ", false},
      {200, R"({"choices":{}})", "invalid json response: json: ", false},
      {200, R"({"choices":[7]})", "invalid json response: json: ", false},
      {200, R"({"choices":[{"text":1}]})", "invalid json response: json: ", false},
  };
  LoopClient c = client();
  for (const auto& row : cases) {
    answer(HttpReply::response(row.status, row.body));
    auto r = c.complete(botParams("x"));
    EXPECT_FAILS_WITHOUT_KEY(r, row.status << " " << row.body);
    if (row.exact) {
      EXPECT_EQ(text(r), row.expected) << row.body;
    } else {
      EXPECT_TRUE(startsWith(text(r), row.expected)) << row.body << ": " << text(r);
    }
  }
}

TEST_F(CompletionClientTest, RepliesLargerThanTheBoundEndTheCall) {
  // Each body goes on past the bound and then hangs, as an endless stream would: the call
  // must end at the bound, not at the time limit, and leave the client usable.
  const std::string big(kMaxCompletionReplyBytes + 1, 'x');
  // The promised length is far more than is sent, so neither the length nor a closed connection
  // ends the body. The 2xx row also opens a string that never closes; otherwise a complete value
  // could end the read before the bound.
  const std::string endless = "Content-Length: 1000000000\r\n\r\n";
  struct Case {
    std::string name;
    HttpReply reply;
    std::string expected;
  } cases[] = {
      {"endless 2xx string",
       HttpReply::raw("HTTP/1.1 200 OK\r\n" + endless + R"({"choices":[{"text":")" + big)
           .thenHang(),
       "invalid json response: reply body larger than 4194304 bytes"},
      {"endless error body", HttpReply::raw("HTTP/1.1 503 Busy\r\n" + endless + big).thenHang(),
       "failed to read from body: reply body larger than 4194304 bytes"},
  };
  // The 30 s limit lies well above the 20 s checked below, so a call ended by its time limit
  // cannot pass for one ended by the bound.
  LoopClient c = client(30s);
  for (auto& row : cases) {
    answer(row.reply);
    const auto startedAt = Clock::now();
    auto r = c.complete(botParams("x"));
    EXPECT_FAILS_WITHOUT_KEY(r, row.name);
    EXPECT_EQ(text(r), row.expected) << row.name;
    EXPECT_LT(Clock::now() - startedAt, 20s) << row.name << ": ended by the time limit";
    answer(HttpReply::response(200, kReply));
    auto next = c.complete(botParams("x"));
    EXPECT_TRUE(next.ok()) << row.name << ": " << text(next);
  }
  // A body of exactly the bound is still read whole.
  answer(HttpReply::response(500, std::string(kMaxCompletionReplyBytes, 'y')));
  auto whole = c.complete(botParams("x"));
  ASSERT_FALSE(whole.ok());
  // Comparing sizes rather than texts keeps a failure from printing strings of 4 MiB.
  EXPECT_EQ(whole.error().text().size(),
            std::string("[500:Unexpected] ").size() + kMaxCompletionReplyBytes);
}

// A reply body takes its bytes from the process's budget while it is read: one the budget
// cannot cover ends the call as the size bound does, and every call gives its bytes back.
TEST_F(CompletionClientTest, RepliesPastTheMemoryBudgetEndTheCall) {
  // The budget is 1 MiB, the 1048576 of the expected text. The 2 MiB bodies exceed it but stay
  // below the 4194304-byte reply bound, so only the budget can be what ends those calls.
  MemoryBudget budget(std::size_t{1} << 20);
  const std::string big(std::size_t{2} << 20, 'x');
  const std::string exhausted = "replies held in memory would pass their budget of 1048576 bytes";
  struct Case {
    std::string name;
    HttpReply reply;
    std::string expected;  // "" for success
  } cases[] = {
      {"2xx past the budget", HttpReply::response(200, R"({"choices":[{"text":")" + big),
       "invalid json response: " + exhausted},
      {"error body past the budget", HttpReply::response(500, big),
       "failed to read from body: " + exhausted},
      {"within the budget", HttpReply::response(200, kReply), ""},
      {"error body within the budget", HttpReply::response(503, "busy"), "[503:Unexpected] busy"},
  };
  // The client is given a pointer to budget, which is declared first so that it is destroyed after
  // the client.
  LoopClient c(kKey, server->baseUrl() + "/v1", 10s, &budget);
  for (auto& row : cases) {
    answer(row.reply);
    auto r = c.complete(botParams("x"));
    if (row.expected.empty()) {
      EXPECT_TRUE(r.ok()) << row.name << ": " << text(r);
    } else {
      EXPECT_FAILS_WITHOUT_KEY(r, row.name);
      EXPECT_EQ(text(r), row.expected) << row.name;
    }
    // Checked after failures as well as successes: bytes kept by one call would leave less for the
    // next. The result r is still alive here, so the bytes must come back with the end of the
    // call, not with the end of its result.
    EXPECT_EQ(budget.held(), 0u) << row.name;
  }
}

TEST_F(CompletionClientTest, RedirectsAreNotFollowed) {
  // This second server would answer with a good reply, so following the redirect would turn the
  // expected failure into a success as well as raise the request count.
  auto other =
      HttpTestServer::start([](const HttpRequest&) { return HttpReply::response(200, kReply); });
  ASSERT_TRUE(other.ok());
  answer(HttpReply::response(
      307, "", {"Location: " + other.value()->baseUrl() + "/v1/engines/davinci/completions"}));
  auto r = client().complete(botParams("x"));
  EXPECT_FAILS_WITHOUT_KEY(r, "307");
  EXPECT_EQ(text(r), "[307:Unexpected] ");
  EXPECT_EQ(other.value()->requestCount(), 0u);
}

// The limit covers the whole exchange, whatever stage the server stalls in.
TEST_F(CompletionClientTest, TimeLimitCoversTheWholeExchange) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n";
  struct Case {
    const char* name;
    HttpReply reply;
    std::string prefix;
  };
  // The prefix tells how far the call got: none before any answer, one for decoding a 2xx body,
  // another for reading an error body. A bare null has no closing character of its own, so while
  // the body stays open the client goes on waiting for what follows, whereas an object is complete
  // at its brace.
  const Case cases[] = {
      {"no answer", HttpReply::hang(), ""},
      {"success body held back", HttpReply::raw(head + R"({"id":"a",)").thenHang(),
       "invalid json response: "},
      {"failure body held back",
       HttpReply::raw("HTTP/1.1 500 Oops\r\nContent-Length: 50\r\n\r\npartial").thenHang(),
       "failed to read from body: "},
      {"scalar never delimited", HttpReply::raw(head + "null").thenHang(),
       "invalid json response: "},
  };
  constexpr auto kLimit = 400ms;
  for (const auto& row : cases) {
    answer(row.reply);
    const auto start = Clock::now();
    auto r = client(kLimit).complete(botParams("x"));
    const auto took = Clock::now() - start;
    EXPECT_FAILS_WITHOUT_KEY(r, row.name);
    EXPECT_TRUE(startsWith(text(r), row.prefix)) << row.name << ": " << text(r);
    EXPECT_NE(text(r).find("timed out"), std::string::npos) << row.name << ": " << text(r);
    // The HTTP layer's own text, unprefixed, when nothing arrived.
    if (row.prefix.empty()) {
      EXPECT_FALSE(startsWith(text(r), "invalid") || startsWith(text(r), "failed")) << text(r);
    }
    // The lower bound shows that the call really waited for its limit instead of failing early
    // with a similar text; 50 ms are allowed for timer inaccuracy.
    EXPECT_GE(took, kLimit - 50ms) << row.name;
    EXPECT_LT(took, kLimit + 2s) << row.name;  // generous: sanitizers and loaded machines
  }
}

// A whole value is the reply: the call must not wait for the rest of a body that does not come,
// and the client must be fine for the next call.
TEST_F(CompletionClientTest, CompleteValueThenSilenceSucceedsAtOnce) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* name;
    HttpReply reply;
  };
  // kReply is a JSON object, so its closing brace alone shows that the value is whole. The rows
  // differ in why the body itself has not ended at that point.
  const Case cases[] = {
      {"content length promises more",
       HttpReply::raw(ok + "Content-Length: 100000\r\n\r\n" + kReply).thenHang()},
      {"trailing bytes then silence",
       HttpReply::raw(ok + "Content-Length: 100000\r\n\r\n" + kReply + "\n{\"x").thenHang()},
      {"chunked without the last chunk",
       HttpReply::raw(ok + "Transfer-Encoding: chunked\r\n\r\n10\r\n" +
                      std::string(kReply).substr(0, 16) + "\r\n")
           .then(20ms,
                 [] {
                   // Chunk sizes are hexadecimal: the 10 above means 16 bytes, and %zx writes the
                   // size of the remainder in the same way. No zero-length chunk follows, so the
                   // body never reaches its formal end.
                   const std::string rest = std::string(kReply).substr(16);
                   char size[16];
                   snprintf(size, sizeof size, "%zx", rest.size());
                   return std::string(size) + "\r\n" + rest + "\r\n";
                 }())
           .thenHang()},
      {"no length, connection left open", HttpReply::raw(ok + "\r\n" + kReply).thenHang()},
  };
  // Success must come within a quarter of this, 5 s, which a call that waited for the rest of the
  // body would miss.
  constexpr auto kLimit = 20s;
  LoopClient c = client(kLimit);
  for (const auto& row : cases) {
    answer(row.reply);
    const auto start = Clock::now();
    auto r = c.complete(botParams("x"));
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r.ok()) << row.name << ": " << r.error().text();
    EXPECT_EQ(r->id, "cmpl-3kQ9") << row.name;
    EXPECT_LT(took, kLimit / 4) << row.name;

    // The server never finished the previous reply, so this call shows that the client can move on
    // without it.
    answer(HttpReply::response(200, kReply));
    auto next = c.complete(botParams("y"));
    EXPECT_TRUE(next.ok()) << row.name << ", next call: " << text(next);
  }
}

TEST_F(CompletionClientTest, SequentialCallsReuseOneConnection) {
  LoopClient c = client();
  for (int i = 0; i < 5; ++i) {
    auto r = c.complete(botParams("x"));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
  }
  // Five calls over one connection: each reply was read in a way that left the connection fit for
  // the next request.
  EXPECT_EQ(server->connectionsAccepted(), 1u);
  for (const auto& req : server->requests()) EXPECT_EQ(req.connection, 1u);
}

TEST(CompletionClientFailures, HttpLayerErrorsAreReturnedAsTheyAre) {
  // Bound but not listening: connecting is refused, and no fixed port is needed.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port in addr was zero, so bind() let the kernel choose a free one. getsockname() writes it
  // back into addr in network byte order, hence the ntohs() below.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string base;
    std::string needle;
  };
  // The needles are fragments of the HTTP library's messages; "rotocol" leaves out the first
  // letter so that its case does not matter. The last row puts the key into the address itself, so
  // an error that quoted the address unchanged would be caught by the key check.
  const Case cases[] = {
      {refused, "connect"},
      {"http://exa mple.com", "URL"},
      {"", "URL"},
      {"gopher://127.0.0.1:1", "rotocol"},
      {std::string("http://127.0.0.1:1/") + kKey, "connect"},
  };
  for (const auto& row : cases) {
    LoopClient c(kKey, row.base, 5s);
    auto r = c.complete(botParams("x"));
    EXPECT_FAILS_WITHOUT_KEY(r, row.base);
    EXPECT_NE(text(r).find(row.needle), std::string::npos) << row.base << ": " << text(r);
    // Those prefixes belong to failures while reading a reply, and here no reply ever began.
    EXPECT_FALSE(startsWith(text(r), "invalid") || startsWith(text(r), "failed to read"))
        << text(r);
  }
  // Closed only after the loop: while the socket stays bound, the refused row keeps its port and
  // nothing else is given it.
  close(fd);
}

// The daemon starts child processes all the time; none may inherit a connection. Checked
// while the call is held open by `server`, with a client made after `before` was taken.
// libcurl's internal socket pairs (AF_UNIX) lack close-on-exec and cannot be given it; the
// spawn closing every descriptor above 2 keeps them from children (the chattool tests).
void expectNewFdsCloseOnExec(HttpTestServer& server, const std::vector<int>& before,
                             const LoopClient& c) {
  // The held reply keeps the exchange open until releaseHeld(), so both ends of the connection
  // exist while the descriptors are examined.
  server.setHandler([](const HttpRequest&) { return HttpReply::response(200, kReply).held(); });
  auto call = c.start(botParams("x"));
  // Not asserted at once: a fatal failure would return from here before releaseHeld() and
  // call.get(), with the call still open. The value is kept and checked after both.
  const bool held = server.waitForHeld(1, 10s);
  std::size_t fresh = 0;
  for (const int fd : openDescriptors()) {
    // binary_search() needs before in ascending order.
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    int domain = 0;
    socklen_t len = sizeof domain;
    // getsockopt() fails for a descriptor that is not a socket; such descriptors are not skipped
    // and must carry the flag too.
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX) continue;
    ++fresh;
    const int flags = fcntl(fd, F_GETFD);
    // fcntl() returns -1 on failure, and -1 has every bit set, so the mask alone would pass; the
    // sign has to be tested as well.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "fd " << fd;
  }
  server.releaseHeld();
  const Result<CompletionResult> r = call.get();
  ASSERT_TRUE(held);
  EXPECT_GE(fresh, 2u);  // at least the client's socket and the server's end
  EXPECT_TRUE(r.ok()) << text(r);
}

TEST_F(CompletionClientTest, DescriptorsAreCloseOnExec) {
  // The server is already running, so its listening socket is in this list and is not examined.
  // The temporary client below lives until the helper returns, which covers the whole held call.
  const std::vector<int> before = openDescriptors();
  expectNewFdsCloseOnExec(*server, before, client());
}

// Makes the certificates once for the whole suite and shares them, while each test still gets a
// TLS server of its own with fresh counts.
class CompletionClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testing::makeTestCertificates();
    ASSERT_TRUE(c.ok()) << c.error().text();
    certs = c.value();
  }
  static void TearDownTestSuite() { certs.reset(); }

  void SetUp() override {
    // certs stays null if making the certificates failed; stopping here keeps the next statement
    // from dereferencing it.
    ASSERT_TRUE(certs);
    auto s = HttpTestServer::start(
        [](const HttpRequest&) { return HttpReply::response(200, kReply); }, certs->serverFiles());
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(s).value();
  }

  static inline std::shared_ptr<const testing::TestCertificates> certs;
  std::unique_ptr<HttpTestServer> server;
};

TEST_F(CompletionClientTlsTest, UntrustedCertificateFails) {
  // The test's own CA must not be found through the environment here, or the handshake would
  // succeed.
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  LoopClient c(kKey, server->baseUrl() + "/v1", 10s);
  auto r = c.complete(botParams("x"));
  EXPECT_FAILS_WITHOUT_KEY(r, "untrusted");
  EXPECT_NE(text(r).find("certificate"), std::string::npos) << text(r);
  // No request arrived, so the key was not sent either: it travels in a header, and the handshake
  // failed before any HTTP data.
  EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(CompletionClientTlsTest, TrustedViaSslCertFileAndReusesTheConnection) {
  // Set before the client is made and kept until the end of the test, so it holds whether the
  // variable is read on construction or on connecting.
  ScopedEnv file("SSL_CERT_FILE", certs->caFile.c_str());
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  LoopClient c(kKey, server->baseUrl() + "/v1", 10s);
  for (int i = 0; i < 4; ++i) {
    auto r = c.complete(botParams("x"));
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().text();
    EXPECT_EQ(r->choices.at(0).text, "\n\nThis is a test");
  }
  EXPECT_EQ(server->connectionsAccepted(), 1u);
  // Both counts are needed: a client that reconnected with a resumed TLS session could still show
  // a single full handshake.
  EXPECT_EQ(server->fullHandshakes(), 1u);
  EXPECT_EQ(server->requests().at(0).header("Authorization"), std::string("Bearer ") + kKey);
}

TEST_F(CompletionClientTlsTest, DescriptorsAreCloseOnExec) {
  ScopedEnv file("SSL_CERT_FILE", certs->caFile.c_str());
  const std::vector<int> before = openDescriptors();
  // The base has no /v1 here, which makes no difference because the helper's handler answers any
  // target alike.
  expectNewFdsCloseOnExec(*server, before, LoopClient(kKey, server->baseUrl(), 10s));
}

}  // namespace
}  // namespace replybot
