// The engine alone on a loop of the test's, with easy handles of the test's own: what it does
// when its multi handle fails under transfers in flight, what it leaves on the loop, and how
// curl's sockets sit on the loop.
#include "completion/transfer_engine.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "completion/curl_socket_watches.h"
#include "standins/local_http_server.h"
#include "support/loop_test_support.h"

namespace replybot {
namespace {

using testing::newLoop;
using testing::turnUntil;

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;
using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

size_t discard(char*, size_t, size_t n, void*) {
  return n;
}

// A GET of `url` whose body is dropped.
EasyPtr get(const std::string& url) {
  EasyPtr easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, discard);
  return easy;
}

// How a transfer ended.
struct Ended {
  CURLcode result;
  std::string engineFailure;
};

// A GET of `url` through `engine`, awaited; how it ended in `out`.
Task getOne(TransferEngine& engine, std::string url, std::optional<Ended>& out) {
  EasyPtr easy = get(url);
  EngineTransfer t(easy.get());
  co_await engine.transfer(t);
  out = Ended{t.result, t.engineFailure};
}

// A multi handle that fails (a socket action failing as curl's own do) ends every transfer on
// it with one text, at once rather than at their limits, and the engine does not try the
// failing handle again and again: of a failure injected for good, one call is used, whether
// curl's timer or a socket's event meets it. The next transfer runs on a new multi handle.
TEST(TransferEngine, AFailingMultiHandleEndsItsTransfersWithoutSpinning) {
  struct Case {
    const char* name;
    bool bySocket;  // met by the replies' arrival, else by a run of curl's timers
  };
  for (const Case row : {Case{"curl's timer", false}, Case{"a socket's event", true}}) {
    auto started = HttpTestServer::start([](const HttpRequest& req) {
      HttpReply reply = HttpReply::response(200, "{}");
      return req.target == "/held" ? reply.held() : reply;
    });
    ASSERT_TRUE(started.ok()) << started.error().text();
    HttpTestServer& server = *started.value();
    auto loop = newLoop();
    ASSERT_TRUE(loop);
    TransferEngine engine(*loop, false, 60s);

    constexpr std::size_t kCalls = 3;
    std::vector<std::optional<Ended>> ended(kCalls);
    std::vector<Task> calls;
    for (std::size_t i = 0; i < kCalls; ++i) {
      calls.push_back(getOne(engine, server.baseUrl() + "/held", ended[i]));
    }
    ASSERT_TRUE(turnUntil(
        *loop, [&] { return server.held() == kCalls; }, 30s))
        << row.name;
    constexpr int kInjected = 1000;
    engine.injectMultiFailures(CURLM_UNRECOVERABLE_POLL, kInjected);
    if (row.bySocket) {
      server.releaseHeld();
    } else {
      engine.poke();
    }
    // At once, not at the transfers' limits.
    ASSERT_TRUE(turnUntil(
        *loop,
        [&] {
          return std::all_of(calls.begin(), calls.end(), [](const Task& t) { return t.done(); });
        },
        30s))
        << row.name;
    for (const auto& e : ended) {
      EXPECT_EQ(e->result, CURLE_FAILED_INIT) << row.name;
      EXPECT_EQ(e->engineFailure,
                std::string("the HTTP client failed: curl_multi_socket_action: ") +
                    curl_multi_strerror(CURLM_UNRECOVERABLE_POLL))
          << row.name;
    }
    EXPECT_EQ(engine.injectedMultiFailuresLeft(), kInjected - 1) << row.name;

    engine.injectMultiFailures(CURLM_OK, 0);
    std::optional<Ended> after;
    Task fine = getOne(engine, server.baseUrl() + "/fine", after);
    ASSERT_TRUE(turnUntil(
        *loop, [&] { return fine.done(); }, 30s))
        << row.name;
    EXPECT_EQ(after->result, CURLE_OK) << row.name << ": " << curl_easy_strerror(after->result);
    EXPECT_EQ(after->engineFailure, "") << row.name;
  }
}

// `urls`, one after the other, each through co_await; their results in `results`.
Task getAll(TransferEngine& engine, std::vector<std::string> urls, std::vector<CURLcode>& results) {
  for (const std::string& url : urls) {
    EasyPtr easy = get(url);
    EngineTransfer t(easy.get());
    co_await engine.transfer(t);
    results.push_back(t.result);
  }
}

// On a loop of its owner's, run on the test's thread, Tasks run their transfers through the
// engine, a few at once and each after the last. Where the server closes each connection
// after its reply, curl drops the socket and opens the next connection (often under the same
// number) within one turn of the loop, and that one must still be watched. Once idle the
// engine keeps only its linger's timer, and after it nothing: no socket, no timer.
TEST(TransferEngine, OnAnOutsideLoopTransfersLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"connections kept", {"Content-Type: application/json"}},
      {"each connection closed by its reply", {"Connection: close"}},
  };
  for (const auto& row : cases) {
    auto started = HttpTestServer::start(
        [&row](const HttpRequest&) { return HttpReply::response(200, "{}", row.headers); });
    ASSERT_TRUE(started.ok()) << started.error().text();
    HttpTestServer& server = *started.value();
    auto loop = newLoop();
    ASSERT_TRUE(loop);
    const std::size_t ownRegistrations = loop->registrations();  // the loop's wake-up
    {
      TransferEngine engine(*loop, false, 20s);
      constexpr std::size_t kTasks = 3, kEach = 4;
      std::vector<std::vector<CURLcode>> results(kTasks);
      std::vector<Task> tasks;
      for (std::size_t i = 0; i < kTasks; ++i) {
        tasks.push_back(
            getAll(engine, std::vector<std::string>(kEach, server.baseUrl() + "/x"), results[i]));
      }
      const auto allDone = [&] {
        return std::all_of(tasks.begin(), tasks.end(), [](const Task& t) { return t.done(); });
      };
      ASSERT_TRUE(turnUntil(*loop, allDone, 30s)) << row.name;
      for (const auto& r : results) {
        EXPECT_EQ(r, std::vector<CURLcode>(kEach, CURLE_OK)) << row.name;
      }
      EXPECT_EQ(server.requestCount(), kTasks * kEach) << row.name;
      // curl may ask for one more run at once as its last transfer goes.
      turnUntil(
          *loop, [&] { return loop->timersArmed() <= 1; }, 1s);
      EXPECT_EQ(loop->timersArmed(), 1u) << row.name << ": the linger alone";

      ASSERT_TRUE(turnUntil(
          *loop, [&] { return loop->timersArmed() == 0; }, TransferEngine::kIdleLinger + 10s))
          << row.name;
      EXPECT_EQ(loop->registrations(), ownRegistrations) << row.name;
      EXPECT_TRUE(server.waitForOpenConnectionsAtMost(0, 10s)) << row.name;
    }
    EXPECT_EQ(loop->registrations(), ownRegistrations) << row.name;
    EXPECT_EQ(loop->timersArmed(), 0u) << row.name;
  }
}

// A Task destroyed while its transfer runs takes the transfer off the engine: the engine is
// idle at once (its linger armed), and after the linger nothing of it is on the loop.
TEST(TransferEngine, ATaskDestroyedMidTransferLeavesNothingBehind) {
  auto started = HttpTestServer::start([](const HttpRequest&) { return HttpReply::hang(); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  const std::size_t ownRegistrations = loop->registrations();
  TransferEngine engine(*loop, false, 60s);
  std::vector<CURLcode> results;
  Task task = getAll(engine, {server.baseUrl() + "/hang"}, results);
  ASSERT_TRUE(turnUntil(
      *loop, [&] { return server.requestCount() == 1; }, 30s));
  EXPECT_GT(loop->registrations(), ownRegistrations);

  task.reset();
  EXPECT_TRUE(results.empty());
  turnUntil(
      *loop, [&] { return loop->timersArmed() <= 1; }, 1s);
  EXPECT_EQ(loop->timersArmed(), 1u) << "the linger alone";
  ASSERT_TRUE(turnUntil(
      *loop, [&] { return loop->timersArmed() == 0; }, TransferEngine::kIdleLinger + 10s));
  EXPECT_EQ(loop->registrations(), ownRegistrations);
}

// curl asks from inside socket actions, so from inside the handler of a watched socket: it
// may drop that very socket, and drop another and add one under the same number. The handler
// running is not freed under itself, and the number added again stays watched after a sweep.
TEST(CurlSocketWatches, ASocketRemovedAndAddedAgainInOneTurnStaysWatched) {
  auto loop = newLoop();
  ASSERT_TRUE(loop);
  const std::size_t ownRegistrations = loop->registrations();
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  ASSERT_EQ(write(a[1], "x", 1), 1);  // both readable, level-triggered: every turn
  ASSERT_EQ(write(b[1], "x", 1), 1);

  std::map<curl_socket_t, int> events;
  CurlSocketWatches* self = nullptr;
  CurlSocketWatches watches(*loop, [&](curl_socket_t s, int select) {
    EXPECT_EQ(select, CURL_CSELECT_IN);
    if (++events[s] == 1 && s == a[0]) {
      // As curl does when acting on `a` closes b's connection and opens the next one under
      // its number, then ends a's own.
      EXPECT_TRUE(self->change(b[0], CURL_POLL_REMOVE).ok());
      EXPECT_TRUE(self->change(b[0], CURL_POLL_IN).ok());
      EXPECT_TRUE(self->change(a[0], CURL_POLL_REMOVE).ok());
      self->sweep(a[0]);
    }
  });
  self = &watches;
  ASSERT_TRUE(watches.change(a[0], CURL_POLL_IN).ok());
  ASSERT_TRUE(watches.change(b[0], CURL_POLL_INOUT).ok());
  ASSERT_TRUE(watches.change(b[0], CURL_POLL_IN).ok());  // changed, not added twice
  EXPECT_EQ(loop->registrations(), ownRegistrations + 2);

  ASSERT_TRUE(turnUntil(
      *loop, [&] { return events[a[0]] == 1; }, 5s));
  const int before = events[b[0]];  // b's event of that turn may have come before a's
  ASSERT_TRUE(turnUntil(
      *loop, [&] { return events[b[0]] > before; }, 5s))
      << "the socket added again is no longer watched";
  watches.sweep();
  EXPECT_EQ(events[a[0]], 1);
  EXPECT_EQ(watches.watched(), 1u);
  EXPECT_EQ(loop->registrations(), ownRegistrations + 1);

  watches.removeAll();
  watches.sweep();
  EXPECT_EQ(watches.watched(), 0u);
  EXPECT_EQ(loop->registrations(), ownRegistrations);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

}  // namespace
}  // namespace replybot
