// The listen loop end to end against the stand-in listener.
#include "chattool/listen_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "chattool/line_reader.h"
#include "support/fake_keybase_control.h"

namespace replybot {
namespace {

using testing::FakeKeybase;
using testing::ListenFeed;
using namespace std::chrono_literals;

std::string chatLine(std::uint64_t id, const std::string& body = "hi") {
  return R"({"type":"chat","source":"remote","msg":{"id":)" + std::to_string(id) +
         R"(,"conversation_id":"c1","sender":{"username":"alice"},"content":{"type":"text",)"
         R"("text":{"body":")" +
         body + R"("}}}})";
}

// What the handlers were called with, from whichever threads.
class Received {
 public:
  void message(ChatMessage m) {
    std::lock_guard lock(mu_);
    messages_.push_back(std::move(m));
    cv_.notify_all();
  }
  void error(Error e) {
    std::lock_guard lock(mu_);
    errors_.push_back(e.text());
    cv_.notify_all();
  }
  bool waitFor(std::size_t messages, std::size_t errors, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return messages_.size() >= messages && errors_.size() >= errors; });
  }
  // Waits `window` for anything beyond `messages` messages and `errors` errors; true if
  // nothing more arrived.
  bool nothingBeyond(std::size_t messages, std::size_t errors, std::chrono::milliseconds window) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, window,
                         [&] { return messages_.size() > messages || errors_.size() > errors; });
  }
  std::vector<ChatMessage> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ChatMessage> messages_;
  std::vector<std::string> errors_;
};

class ListenLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { keybase_.installInEnvironment(); }
  void TearDown() override { stop(); }

  void start(std::chrono::milliseconds minStartInterval = 1s) {
    loop_ = std::make_unique<ListenLoop>(
        std::vector<std::string>{"keybase", "chat", "api-listen"},
        [this](ChatMessage m) { received_.message(std::move(m)); },
        [this](Error e) { received_.error(std::move(e)); }, minStartInterval);
    runner_ = std::thread([this] { loop_->run(); });
  }
  void stop() {
    if (!loop_) return;
    loop_->stop();
    runner_.join();
    loop_.reset();
  }

  FakeKeybase keybase_;  // declared first: outlives the loop
  Received received_;
  std::unique_ptr<ListenLoop> loop_;
  std::thread runner_;
};

TEST_F(ListenLoopTest, DeliversMessagesAndDecodingErrorsOnly) {
  std::string out;
  out += chatLine(1) + "\n";
  out += "not json\n\n";
  out += R"({"type":"Chat","msg":{"id":9}})"
         "\n";
  out += R"({"type":"chat","error":"unable to unbox"})"
         "\n";
  out += R"({"type":"chat","msg":{"id":"2"}})"
         "\n";  // exactly one error, no message
  out += R"({"type":"wallet","notification":{}})"
         "\n";
  out += R"({"type":"chat","msg":{"id":3,"content":{"type":"edit","edit":{}}}})"
         "\n";
  out += chatLine(4);  // the last line has no line feed: it counts once the stream ends
  keybase_.setListenOutput(1, out);
  start();

  ASSERT_TRUE(received_.waitFor(3, 1));
  EXPECT_TRUE(received_.nothingBeyond(3, 1, 200ms)) << "nothing more may arrive";
  const auto messages = received_.messages();
  ASSERT_EQ(messages.size(), 3u);
  std::set<std::uint64_t> ids;
  for (const auto& m : messages) ids.insert(m.id);
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(
      received_.errors(),
      (std::vector<std::string>{
          "json: cannot decode \"msg.id\": The JSON element does not have the requested type."}));
}

TEST_F(ListenLoopTest, LongestLineIsHandledAndOverLongOneReportedOnce) {
  std::string longest = chatLine(1, "");
  longest.insert(longest.size() - 5, std::string(kMaxLineBytes - 1 - longest.size(), 'x'));
  ASSERT_EQ(longest.size() + 1, kMaxLineBytes);
  const std::string tooLong = chatLine(2, std::string(3 * kMaxLineBytes, 'y'));
  keybase_.setListenOutput(1, longest + "\n" + tooLong + "\n" + chatLine(3) + "\n");
  keybase_.setListenHold(true);
  start();

  ASSERT_TRUE(received_.waitFor(2, 1));
  EXPECT_TRUE(received_.nothingBeyond(2, 1, 100ms)) << "nothing more may arrive";
  const auto messages = received_.messages();
  ASSERT_EQ(messages.size(), 2u);
  std::set<std::uint64_t> ids{messages[0].id, messages[1].id};
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 3}));
  EXPECT_EQ(received_.errors().size(), 1u);
}

TEST_F(ListenLoopTest, ManyLinesAtOnceAllReachTheirOwnHandlerCall) {
  // More than both the queue and the pipe hold: the reader must wait, not drop.
  std::string out;
  for (std::uint64_t id = 1; id <= 150; ++id) out += chatLine(id, std::string(1500, 'z')) + "\n";
  keybase_.setListenOutput(1, out);
  keybase_.setListenHold(true);

  std::atomic<int> concurrent{0}, peak{0};
  std::atomic<bool> firstCall{true};
  loop_ = std::make_unique<ListenLoop>(
      std::vector<std::string>{"keybase", "chat", "api-listen"},
      [&](ChatMessage m) {
        const int now = ++concurrent;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // The first call holds on until a second one runs beside it: a loop that waited for
        // its handlers would leave it alone until the deadline.
        if (firstCall.exchange(false)) {
          FakeKeybase::waitUntil([&] { return peak.load() > 1; }, 10s);
        }
        --concurrent;
        received_.message(std::move(m));
      },
      [&](Error e) { received_.error(std::move(e)); });
  runner_ = std::thread([this] { loop_->run(); });

  ASSERT_TRUE(received_.waitFor(150, 0, 20s));
  std::set<std::uint64_t> ids;
  for (const auto& m : received_.messages()) ids.insert(m.id);
  EXPECT_EQ(ids.size(), 150u);
  EXPECT_GT(peak.load(), 1) << "handler calls must run at the same time";
}

TEST_F(ListenLoopTest, HandlerThatThrowsEndsOnlyItsOwnCall) {
  keybase_.setListenOutput(1, chatLine(1) + "\n" + chatLine(2) + "\n");
  keybase_.setListenHold(true);
  loop_ = std::make_unique<ListenLoop>(
      std::vector<std::string>{"keybase", "chat", "api-listen"},
      [&](ChatMessage m) {
        if (m.id == 1) throw std::runtime_error("handler failure");
        received_.message(std::move(m));
      },
      [&](Error e) { received_.error(std::move(e)); });
  runner_ = std::thread([this] { loop_->run(); });
  ASSERT_TRUE(received_.waitFor(1, 0));
  EXPECT_EQ(received_.messages().at(0).id, 2u);
}

TEST_F(ListenLoopTest, EndedOrKilledListenerIsReplacedAndItsSuccessorHeard) {
  keybase_.setListenOutput(1, chatLine(1) + "\n");  // ends on its own
  keybase_.setListenOutput(2, chatLine(2) + "\n");  // held, then killed
  keybase_.setListenOutput(3, chatLine(3) + "\n");
  ListenFeed second(keybase_, 2);
  start(50ms);

  ASSERT_TRUE(received_.waitFor(1, 0));
  ASSERT_TRUE(second.open(10s)) << "the ended listener was not restarted";
  ASSERT_TRUE(received_.waitFor(2, 0));
  ASSERT_TRUE(keybase_.waitForListenerStarts(2, 5s));
  ASSERT_EQ(kill(keybase_.listenerPid(), SIGKILL), 0);
  ASSERT_TRUE(received_.waitFor(3, 0)) << "the killed listener was not restarted";
  EXPECT_TRUE(received_.errors().empty());
}

TEST_F(ListenLoopTest, RestartsAreAtLeastTheIntervalApart) {
  // A listener that ends at once, like a broken client: no hot loop.
  start(1s);
  ASSERT_TRUE(keybase_.waitForCalls(FakeKeybase::Kind::kListen, 3, 10s));
  stop();
  const auto starts = keybase_.callsOf(FakeKeybase::Kind::kListen);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i].ms - starts[i - 1].ms, 900) << "start " << i;
  }
}

TEST_F(ListenLoopTest, ListenerThatRanLongIsRestartedAtOnce) {
  keybase_.setListenHold(true);
  start(1s);
  ASSERT_TRUE(keybase_.waitForListenerStarts(1, 5s));
  // While it outlives the interval, a listener that still runs is never replaced.
  EXPECT_FALSE(keybase_.waitForListenerStarts(2, 1200ms));
  keybase_.setListenHold(false);
  const auto killedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(keybase_.listenerPid(), SIGKILL), 0);
  ASSERT_TRUE(keybase_.waitForListenerStarts(2, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 800ms);
}

}  // namespace
}  // namespace replybot
