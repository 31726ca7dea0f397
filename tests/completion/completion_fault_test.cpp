// The client against servers that once made it fail under load: HTTPS servers that speak only
// HTTP/1.1, HTTP/2 servers (nginx) with few streams or one request per connection, and a
// server whose handshake never comes. Each burst is a run per call on the client's loop, as
// the daemon's runs are; replies are held until every call of a burst is at the server, so a
// client that serialises part of a burst shows it as calls that never arrive, not as a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "completion/completion_client.h"
#include "standins/local_http_server.h"
#include "standins/local_nginx.h"
#include "support/completion_test_support.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using completion_test::botParams;
using completion_test::kKey;
using completion_test::kReply;
using completion_test::LoopClient;
using completion_test::ScopedEnv;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using testing::LocalNginx;
using testing::NginxSettings;

std::string text(const Result<CompletionResult>& r) {
  return r.ok() ? "(ok)" : r.error().text();
}

// A call for each of `n` prompts at once, a run each; get() waits for them all.
class Burst {
 public:
  Burst(const LoopClient& client, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      calls_.push_back(client.start(botParams("call " + std::to_string(i))));
    }
  }
  std::vector<Result<CompletionResult>> get() {
    std::vector<Result<CompletionResult>> out;
    for (auto& c : calls_) out.push_back(c.get());
    return out;
  }

 private:
  std::vector<std::future<Result<CompletionResult>>> calls_;
};

// The first failure of a burst, or "" when every call got the reply.
std::string firstFailure(const std::vector<Result<CompletionResult>>& results) {
  std::size_t failed = 0;
  std::string first;
  for (const auto& r : results) {
    if (r.ok() && r->id == "cmpl-3kQ9") continue;
    if (failed++ == 0) first = text(r);
  }
  if (failed == 0) return "";
  return std::to_string(failed) + " of " + std::to_string(results.size()) +
         " failed, first: " + first;
}

class CompletionFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = testing::makeTestCertificates();
    ASSERT_TRUE(made.ok()) << made.error().text();
    certs_ = std::move(made).value();
  }
  static void TearDownTestSuite() { certs_.reset(); }

  void SetUp() override {
    if (!certs_) GTEST_SKIP() << "no test certificates";
    trust_.emplace("SSL_CERT_FILE", certs_->caFile.c_str());
  }

  static std::shared_ptr<const testing::TestCertificates> certs_;
  std::optional<ScopedEnv> trust_;
};
std::shared_ptr<const testing::TestCertificates> CompletionFaultTest::certs_;

// Over HTTPS the client knows from its first connection's handshake that the server speaks
// HTTP/1.1 (its ALPN, or none agreed), whatever ends that call: a reply whose chunked end comes
// well after its JSON is cut short, and still counts. From then on each call in flight has a
// connection of its own: a burst of 40 long replies is all at the server at once, not 16 of them
// with the rest waiting for one of those replies to end.
TEST_F(CompletionFaultTest, HttpsHttp11BurstIsAllInFlightAtOnce) {
  constexpr std::size_t kCalls = 40;
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[16];
  snprintf(size, sizeof size, "%zx", std::string(kReply).size());
  const HttpReply lateChunkEnd =
      HttpReply::raw(head + size + "\r\n" + kReply + "\r\n").then(100ms, "0\r\n\r\n");
  struct Case {
    const char* name;
    bool alpn;
    HttpReply reply;
  };
  const Case cases[] = {
      {"ALPN http/1.1, whole replies", true, HttpReply::response(200, kReply)},
      {"ALPN http/1.1, chunked end 100 ms late", true, lateChunkEnd},
      {"no ALPN, chunked end 100 ms late", false, lateChunkEnd},
  };
  for (const auto& row : cases) {
    auto tls = certs_->serverFiles();
    tls.alpnHttp11 = row.alpn;
    HttpReply held = row.reply;
    held.held();
    auto started =
        HttpTestServer::start([held](const HttpRequest&) { return held; }, std::move(tls));
    ASSERT_TRUE(started.ok()) << started.error().text();
    HttpTestServer& server = *started.value();
    const LoopClient client(kKey, server.baseUrl() + "/v1", 30s);

    // The first burst learns the protocol from its first call; the second comes after calls
    // that were cut.
    for (const char* burstName : {"first burst", "second burst"}) {
      Burst burst(client, kCalls);
      const bool allInFlight = server.waitForHeld(kCalls, 30s);
      const std::size_t held = server.held();
      server.releaseHeld();
      const std::string failure = firstFailure(burst.get());
      server.holdAgain();
      EXPECT_TRUE(allInFlight) << row.name << ", " << burstName << ": " << held << " of " << kCalls
                               << " at the server at once";
      EXPECT_EQ(failure, "") << row.name << ", " << burstName;
    }
    // One connection per call at most: a cut reply closes its connection.
    EXPECT_LE(server.connectionsAccepted(), 2 * kCalls) << row.name;
  }
}

// HTTP/2 through nginx. Closing after each request, nginx refuses every stream past the first
// on a connection; those calls never reached its upstream and must all still be answered. With
// two streams per connection, a burst of long replies needs a hundred connections, and gets
// them, without opening one per call.
TEST_F(CompletionFaultTest, Http2ServerLimitsAreFollowed) {
  if (auto bin = LocalNginx::binary(); !bin.ok()) GTEST_SKIP() << bin.error().text();
  constexpr std::size_t kCalls = 200;
  struct Case {
    const char* name;
    unsigned streams;
    unsigned requestsPerConnection;
  };
  const Case cases[] = {
      {"keepalive_requests 1", 128, 1},
      {"http2_max_concurrent_streams 2", 2, 1000},
  };
  for (const auto& row : cases) {
    auto upstream = HttpTestServer::start(
        [](const HttpRequest&) { return HttpReply::response(200, kReply).held(); });
    ASSERT_TRUE(upstream.ok()) << upstream.error().text();
    HttpTestServer& server = *upstream.value();
    NginxSettings settings{certs_->certFile, certs_->keyFile, server.port(), ""};
    settings.maxConcurrentStreams = row.streams;
    settings.keepaliveRequests = row.requestsPerConnection;
    auto nginx = LocalNginx::start(settings);
    ASSERT_TRUE(nginx.ok()) << nginx.error().text();
    const LoopClient client(kKey, nginx.value()->baseUrl() + "/v1", 30s);

    Burst burst(client, kCalls);
    const bool allInFlight = server.waitForHeld(kCalls, 30s);
    const std::size_t held = server.held();
    server.releaseHeld();
    const std::string failure = firstFailure(burst.get());
    EXPECT_TRUE(allInFlight) << row.name << ": " << held << " of " << kCalls
                             << " at the server at once";
    EXPECT_EQ(failure, "") << row.name;
    EXPECT_EQ(server.requestCount(), kCalls) << row.name << ": no call is sent twice";
    const std::size_t connections = nginx.value()->connections();
    // A new connection's first streams may go before its server's limit is known, and come
    // back refused: a few connections more than the limit needs, never one per call.
    const std::size_t perConnection = std::min(row.streams, row.requestsPerConnection);
    const std::size_t needed = (kCalls + perConnection - 1) / perConnection;
    EXPECT_LE(connections, needed + needed / 2) << row.name;
    std::printf("%s: %zu connections for %zu calls\n", row.name, connections, kCalls);
  }
}

// A server that takes the connection and never does the TLS handshake: the first call waits
// for it, and the rest wait for the first to say what the server speaks. Each ends at its
// limit with one text that says so and how long it waited, not curl's text for whatever
// stage its wait was in ("Failed to resolve host ... after 0 ms", "SSL connection timeout").
TEST_F(CompletionFaultTest, CallsThatOnlyWaitedForAConnectionSaySo) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 64), 0);  // never accepted: the kernel completes the connect alone
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";

  constexpr auto kLimit = 1500ms;
  const LoopClient client(kKey, base, kLimit);
  Burst burst(client, 8);
  const std::regex said(
      "timed out: the 1500 ms limit ended the call after it waited ([0-9]+) ms "
      "for a connection");
  for (const auto& r : burst.get()) {
    std::smatch m;
    const std::string t = text(r);
    ASSERT_TRUE(std::regex_match(t, m, said)) << t;
    EXPECT_GE(std::stol(m[1]), 1450) << t;
    EXPECT_EQ(t.find(kKey), std::string::npos);
  }
  close(fd);
}

}  // namespace
}  // namespace replybot
