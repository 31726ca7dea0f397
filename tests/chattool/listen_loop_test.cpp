// The listen loop end to end against the stand-in listener.
#include "chattool/listen_loop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>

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

// Gives one listener line without its line feed, so callers add it or leave it off on purpose. The
// body goes in unescaped: a quote, backslash or control character in it would break the JSON. The
// text after the body is exactly five characters, a quote and four braces, and the longest-line
// test relies on that count.
std::string chatLine(std::uint64_t id, const std::string& body = "hi",
                     const std::string& conversation = "c1") {
  return R"({"type":"chat","source":"remote","msg":{"id":)" + std::to_string(id) +
         R"(,"conversation_id":")" + conversation +
         R"(","sender":{"username":"alice"},"content":{"type":"text",)"
         R"("text":{"body":")" +
         body + R"("}}}})";
}

// What the handlers were called with, from whichever threads.
class Received {
 public:
  // Handler calls may run side by side, so the lock keeps concurrent appends apart, and the
  // vector's order is the order in which calls got here, not the order of the stream.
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
  // Both counts are totals since the test began, and more than asked for also satisfies them. An
  // arrival before the call counts too, because the condition is checked before the first wait.
  // False means the timeout passed.
  bool waitFor(std::size_t messages, std::size_t errors, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout,
                        [&] { return messages_.size() >= messages && errors_.size() >= errors; });
  }
  // Waits `window` for anything beyond `messages` messages and `errors` errors; true if
  // nothing more arrived.
  bool nothingBeyond(std::size_t messages, std::size_t errors, std::chrono::milliseconds window) {
    std::unique_lock lock(mu_);
    // Returns false as soon as something extra arrives, but a true result costs the whole window,
    // which is why callers keep it short and first wait for what they do expect.
    return !cv_.wait_for(lock, window,
                         [&] { return messages_.size() > messages || errors_.size() > errors; });
  }
  std::vector<ChatMessage> messages() {
    std::lock_guard lock(mu_);
    // The copy is made under the lock, so a test can walk through it while handlers go on
    // appending.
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
  // Also reached when an ASSERT leaves the test early; without the join, destroying a running
  // std::thread would terminate the whole test program.
  void TearDown() override { stop(); }

  void start(std::chrono::milliseconds minStartInterval = 1s) {
    start({.minStartInterval = minStartInterval});
  }
  void start(ListenOptions options, ChatHandler onMessage = nullptr) {
    // The default handler records at once and does not wait on its turn, so tests that use it with
    // several messages compare sets of ids and not their order.
    if (!onMessage)
      onMessage = [this](ChatMessage m, PostTurn) { received_.message(std::move(m)); };
    loop_ = std::make_unique<ListenLoop>(
        children_, std::vector<std::string>{"keybase", "chat", "api-listen"}, std::move(onMessage),
        [this](Error e) { received_.error(std::move(e)); }, std::move(options));
    runner_ = std::thread([this] { loop_->run(); });
  }
  void stop() {
    // A test may stop the loop itself before it reads final counts; the teardown's second call
    // then finds no loop and returns.
    if (!loop_) return;
    // The order matters: run() returns only after the stop is asked for, and the thread uses loop_
    // until it does, so the loop is destroyed only after the join.
    loop_->stop();
    runner_.join();
    loop_.reset();
  }

  FakeKeybase keybase_;  // declared first: outlives the loop
  Received received_;
  ChildRegistry children_;  // outlives the loop
  std::unique_ptr<ListenLoop> loop_;
  std::thread runner_;
};

TEST_F(ListenLoopTest, DeliversMessagesAndDecodingErrorsOnly) {
  std::string out;
  out += chatLine(1) + "\n";
  out += "not json\n\n";
  // The type differs from "chat" only in its capital letter; id 9 is not among the expected ids,
  // so the comparison is case-sensitive.
  out += R"({"type":"Chat","msg":{"id":9}})"
         "\n";
  // Valid JSON of the right type but with no msg: it yields neither a message nor an error.
  out += R"({"type":"chat","error":"unable to unbox"})"
         "\n";
  out += R"({"type":"chat","msg":{"id":"2"}})"
         "\n";  // exactly one error, no message
  out += R"({"type":"wallet","notification":{}})"
         "\n";
  // An edit still reaches the handler as message 3; the loop does not choose by content type.
  out += R"({"type":"chat","msg":{"id":3,"content":{"type":"edit","edit":{}}}})"
         "\n";
  out += chatLine(4);  // the last line has no line feed: it counts once the stream ends
  keybase_.setListenOutput(1, out);
  start();

  // Of the nine lines sent, blank one included, ids 1, 3 and 4 become messages and the id given as
  // a string becomes the one error.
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
  // Pads the body just before its closing quote. The new size is size + (kMaxLineBytes - 1 - size)
  // = kMaxLineBytes - 1, so the line reaches the limit exactly once its line feed is counted.
  longest.insert(longest.size() - 5, std::string(kMaxLineBytes - 1 - longest.size(), 'x'));
  ASSERT_EQ(longest.size() + 1, kMaxLineBytes);
  // Three times the limit, so the rest of the line goes on long after the limit is passed; a
  // reader that took that rest for new lines would report more than one error.
  const std::string tooLong = chatLine(2, std::string(3 * kMaxLineBytes, 'y'));
  // Message 3 follows the over-long line to show that reading picks up again right after that
  // line's own line feed.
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
  // The bodies alone come to 150 * 1500 = 225,000 bytes.
  for (std::uint64_t id = 1; id <= 150; ++id) out += chatLine(id, std::string(1500, 'z')) + "\n";
  keybase_.setListenOutput(1, out);
  keybase_.setListenHold(true);

  std::atomic<int> concurrent{0}, peak{0};
  std::atomic<bool> firstCall{true};
  loop_ = std::make_unique<ListenLoop>(
      children_, std::vector<std::string>{"keybase", "chat", "api-listen"},
      [&](ChatMessage m, PostTurn) {
        const int now = ++concurrent;
        int seen = peak.load();
        // Raises peak to now unless it is already as high. A failed exchange reloads seen: with
        // now 3 and seen 2, another call storing 4 makes seen 4 and the loop ends without lowering
        // it.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        // The first call holds on until a second one runs beside it: a loop that waited for
        // its handlers would leave it alone until the deadline.
        if (firstCall.exchange(false)) {
          FakeKeybase::waitUntil([&] { return peak.load() > 1; }, 10s);
        }
        // Done before the message is recorded: once 150 are recorded the test body may return, and
        // these counters are its locals, gone before the teardown stops the loop.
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

TEST_F(ListenLoopTest, HandlerThatThrowsEndsOnlyItsOwnCallWithALine) {
  keybase_.setListenOutput(1, chatLine(1) + "\n" + chatLine(2) + "\n");
  keybase_.setListenHold(true);
  loop_ = std::make_unique<ListenLoop>(
      children_, std::vector<std::string>{"keybase", "chat", "api-listen"},
      [&](ChatMessage m, PostTurn) {
        // Thrown before anything is recorded, so message 1 shows up only as an error line and
        // message 2 only as a message.
        if (m.id == 1) throw std::runtime_error("handler failure");
        received_.message(std::move(m));
      },
      [&](Error e) { received_.error(std::move(e)); });
  runner_ = std::thread([this] { loop_->run(); });
  ASSERT_TRUE(received_.waitFor(1, 1));
  EXPECT_EQ(received_.messages().at(0).id, 2u);
  EXPECT_EQ(received_.errors(),
            std::vector<std::string>{"run ended by an exception: handler failure"});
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
  // The second start is confirmed before the pid is asked for, so that the kill is aimed at the
  // second listener.
  ASSERT_TRUE(keybase_.waitForListenerStarts(2, 5s));
  ASSERT_EQ(kill(keybase_.listenerPid(), SIGKILL), 0);
  ASSERT_TRUE(received_.waitFor(3, 0)) << "the killed listener was not restarted";
  // The first ended normally, which is never reported; the second failed young.
  EXPECT_EQ(received_.errors(),
            std::vector<std::string>{"listen: keybase chat api-listen: signal: killed; starting "
                                     "it again every second"});
}

TEST_F(ListenLoopTest, RestartsAreAtLeastTheIntervalApart) {
  // A listener that ends at once, like a broken client: no hot loop.
  start(1s);
  // Three starts give two gaps to measure.
  ASSERT_TRUE(keybase_.waitForCalls(FakeKeybase::Kind::kListen, 3, 10s));
  stop();
  const auto starts = keybase_.callsOf(FakeKeybase::Kind::kListen);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    // The limit is 900 ms and not the full 1000, which leaves room for the delay between a start
    // and its being recorded.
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
  // Below the 1 s interval on purpose: a loop that counted the interval from the listener's end
  // rather than from its start would take at least a second and fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - killedAt, 800ms);
}

TEST_F(ListenLoopTest, FailingListenerIsReportedOnceUntilOneRanHealthy) {
  // Every listener exits with status 3 at once, like a broken client, except the third, which
  // is held until it has run for longer than `healthyRun`, then killed: that one is not a young
  // failure, and it re-arms the report for the failures after it.
  keybase_.setListenExit(3);
  ListenFeed third(keybase_, 3);
  start({.minStartInterval = 20ms, .healthyRun = 300ms});

  ASSERT_TRUE(keybase_.waitForListenerStarts(3, 10s));
  ASSERT_TRUE(third.open(10s));
  const std::vector<std::string> one{
      "listen: keybase chat api-listen: exit status 3; starting it again every second"};
  EXPECT_EQ(received_.errors(), one) << "two quick failures give one line";
  std::this_thread::sleep_for(400ms);  // the held third listener becomes healthy
  ASSERT_EQ(kill(keybase_.listenerPid(), SIGKILL), 0);
  // Starts four and five have failed by the time the sixth is seen. The fourth failure gives the
  // second line and the fifth adds none; the kill of the healthy third gives none either, as no
  // line speaks of a signal.
  ASSERT_TRUE(keybase_.waitForListenerStarts(6, 10s));
  ASSERT_TRUE(received_.waitFor(0, 2));
  EXPECT_EQ(received_.errors(), (std::vector<std::string>{one[0], one[0]}));
}

TEST_F(ListenLoopTest, ListenerThatCannotStartIsReportedOnce) {
  // Set after SetUp, so it replaces the search path the fixture left in place, and the program
  // lookup fails with "No such file or directory".
  setenv("PATH", "/nonexistent-replybot-path", 1);
  std::atomic<int> announced{0};
  // Designated initializers must follow the order in which ListenOptions declares its members,
  // here and in the other tests.
  start({.onFirstListener = [&] { ++announced; }, .minStartInterval = 20ms});
  ASSERT_TRUE(received_.waitFor(0, 1));
  // Ten more starts fail meanwhile; none of them may add a line.
  EXPECT_FALSE(received_.waitFor(0, 2, 300ms)) << received_.errors().back();
  // Stopped here and not left to the teardown: the callback writes to announced, a local of this
  // test, and the errors read next are then final.
  stop();
  EXPECT_EQ(received_.errors(),
            std::vector<std::string>{"listen: start keybase: No such file or directory; starting "
                                     "it again every second"});
  EXPECT_EQ(announced.load(), 0) << "no listener started, so none may be announced";
}

TEST_F(ListenLoopTest, FirstListenerIsAnnouncedOnce) {
  std::atomic<int> announced{0};
  start({.onFirstListener = [&] { ++announced; }, .minStartInterval = 20ms});
  // Three starts, so a loop that announced every listener would count at least 3.
  ASSERT_TRUE(keybase_.waitForListenerStarts(3, 10s));
  stop();
  EXPECT_EQ(announced.load(), 1);
}

// A handler whose calls block until released, counting how many run at once.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mu_);
    // Counts the caller in before it blocks, so peak_ is the highest number ever inside together:
    // with two inside and a peak of 2, a third caller makes both 3.
    peak_ = std::max(peak_, ++inside_);
    cv_.notify_all();
    // Waiting gives up the lock, so other calls can enter and be counted. Once the gate is open,
    // callers pass straight through.
    cv_.wait(lock, [&] { return open_; });
    --inside_;
  }
  void open() {
    std::lock_guard lock(mu_);
    // Stays open for good; calls that arrive later are still counted but do not block.
    open_ = true;
    cv_.notify_all();
  }
  // Used both ways: true shows that n calls are inside together, while false after the whole
  // timeout shows that the n-th was held back.
  bool waitInside(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return inside_ >= n; });
  }
  int peak() {
    std::lock_guard lock(mu_);
    return peak_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0, peak_ = 0;
  bool open_ = false;
};

TEST_F(ListenLoopTest, AtTheCapMessagesWaitAndAllRunInTheEnd) {
  std::string out;
  for (std::uint64_t id = 1; id <= 250; ++id) out += chatLine(id) + "\n";
  keybase_.setListenOutput(1, out);
  keybase_.setListenHold(true);
  Gate gate;
  start({.maxRunsInFlight = 3}, [&](ChatMessage m, PostTurn) {
    gate.enter();
    // Recorded after the last use of the gate, a local of the test: once all 250 are recorded, no
    // call touches it any more.
    received_.message(std::move(m));
  });
  ASSERT_TRUE(gate.waitInside(3, 10s));
  EXPECT_FALSE(gate.waitInside(4, 200ms)) << "a fourth call started at a cap of 3";
  gate.open();
  ASSERT_TRUE(received_.waitFor(250, 0, 20s)) << "more than both queues hold must still arrive";
  std::set<std::uint64_t> ids;
  for (const auto& m : received_.messages()) ids.insert(m.id);
  EXPECT_EQ(ids.size(), 250u);
  // Three were seen inside before the gate opened, so a higher peak would mean that the cap was
  // passed later, while the waiting messages were being worked off.
  EXPECT_EQ(gate.peak(), 3);
}

TEST_F(ListenLoopTest, StopSwitchDrainsWhatWasReadAndEndsTheListener) {
  std::string out;
  for (std::uint64_t id = 1; id <= 20; ++id) out += chatLine(id) + "\n";
  keybase_.setListenOutput(1, out);
  keybase_.setListenHold(true);
  auto stopSwitch = std::make_shared<StopSwitch>();
  Gate gate;
  start({.stop = stopSwitch, .minStartInterval = 20ms}, [&](ChatMessage m, PostTurn) {
    gate.enter();
    received_.message(std::move(m));
  });
  // With all 20 calls inside, every message has been read before the switch is flipped, so the
  // count of 20 at the end does not depend on timing. It also needs a default cap of at least 20.
  ASSERT_TRUE(gate.waitInside(20, 10s));
  const pid_t listener = keybase_.listenerPid();
  stopSwitch->flip();
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but is not yet reaped still exists, so this waits for the reaping too.
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return kill(listener, 0) != 0; }, 10s))
      << "the listener must be ended at once";
  std::atomic<bool> returned{false};
  // A join has no timeout, so a second thread does the joining and sets a flag that can be polled
  // against a deadline.
  std::thread watcher([&] {
    runner_.join();
    returned = true;
  });
  EXPECT_FALSE(FakeKeybase::waitUntil([&] { return returned.load(); }, 200ms))
      << "run() returned while calls were still running";
  gate.open();
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return returned.load(); }, 10s));
  watcher.join();
  // Joining a thread that was already joined throws, so an empty one takes its place.
  runner_ = std::thread([] {});  // the fixture's teardown joins it
  EXPECT_EQ(received_.messages().size(), 20u) << "every message read must be handled";
  EXPECT_EQ(keybase_.listenerStarts(), 1) << "no listener is started while draining";
  EXPECT_TRUE(received_.errors().empty()) << "a drained listener is not a failure";
}

// The ids handed to the handler, in the order their turns came: a handler records after
// waiting on its turn, as the pipeline posts.
ChatHandler recordInTurnOrder(Received& received) {
  return [&received](ChatMessage m, PostTurn turn) {
    // The turn is awaited before the record, so the order in received is the order of the turns,
    // even though the calls themselves run side by side.
    turn.wait();
    received.message(std::move(m));
  };
}

// The defaults match those of chatLine, so a catch-up message and a live line with the same id are
// the same message.
ChatMessage textMessage(std::uint64_t id, std::string conversation = "c1") {
  return ChatMessage{id, std::move(conversation), "alice", "text", "hi"};
}

std::vector<std::uint64_t> idsOf(const std::vector<ChatMessage>& messages) {
  std::vector<std::uint64_t> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

TEST_F(ListenLoopTest, CatchUpMessagesGoFirstAndEachMessageIsHandedOutOnce) {
  // Live: 2 (also found by the catch-up), 3, and 3 again, as a stream may repeat itself.
  keybase_.setListenOutput(1, chatLine(2) + "\n" + chatLine(3) + "\n" + chatLine(3) + "\n");
  keybase_.setListenHold(true);
  std::atomic<int> catchUps{0};
  start({.catchUp =
             [&](const std::function<bool()>&) {
               ++catchUps;
               // Slower than the listener: its lines are in the queue by now, held.
               std::this_thread::sleep_for(300ms);
               return CatchUpResult{.messages = {textMessage(1), textMessage(2)}};
             }},
        recordInTurnOrder(received_));
  ASSERT_TRUE(received_.waitFor(3, 0));
  EXPECT_TRUE(received_.nothingBeyond(3, 0, 300ms));
  // The catch-up gives 1 and 2, the stream 2, 3 and 3. The live 2 is dropped because the catch-up
  // had it, and the second 3 because the first was already handed out.
  EXPECT_EQ(idsOf(received_.messages()), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(catchUps.load(), 1);
  EXPECT_TRUE(received_.errors().empty());
}

TEST_F(ListenLoopTest, AHangingCatchUpHoldsLiveMessagesOnlyForItsHold) {
  keybase_.setListenOutput(1, chatLine(5, "live", "c2") + "\n");
  keybase_.setListenHold(true);
  std::promise<void> release;
  // A shared future because the lambda is stored in a copyable function object, and a plain future
  // cannot be copied.
  std::shared_future<void> released = release.get_future().share();
  start({.catchUp =
             [released](const std::function<bool()>&) {
               released.wait();
               return CatchUpResult{.messages = {textMessage(4)}};
             },
         .catchUpHold = 200ms},
        recordInTurnOrder(received_));
  ASSERT_TRUE(received_.waitFor(1, 0)) << "the live message must flow once the hold is over";
  EXPECT_EQ(received_.messages().at(0).id, 5u);
  // Released only after message 5 was seen, so the order 5 then 4 is certain. The catch-up blocks
  // until this point.
  release.set_value();
  ASSERT_TRUE(received_.waitFor(2, 0)) << "the catch-up's message follows when it ends";
  EXPECT_EQ(received_.messages().at(1).id, 4u);
}

TEST_F(ListenLoopTest, CatchUpFailuresAreReportedOnceUntilOneSucceeds) {
  // Every listener ends at once, so a catch-up follows every start; the fourth succeeds.
  std::atomic<int> calls{0};
  start({.minStartInterval = 20ms,
         .catchUp =
             [&](const std::function<bool()>&) {
               CatchUpResult r;
               const int n = ++calls;
               if (n != 4) r.failures.emplace_back("catch-up: list: exit status 1");
               if (n == 4) r.leftUnanswered = 7;
               return r;
             }},
        recordInTurnOrder(received_));
  // The count goes up when a call begins, so at seven the fifth and sixth have already returned;
  // the seventh may still be running.
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return calls.load() >= 7; }, 10s));
  stop();
  const std::string failed = "catch-up: list: exit status 1";
  const std::string left =
      "catch-up: 7 unread messages left unanswered: a catch-up answers the newest 100";
  // Calls 1 to 3 fail and give one line, call 4 succeeds and reports its 7 unanswered messages,
  // and the failures from call 5 on give one line again.
  EXPECT_EQ(received_.errors(), (std::vector<std::string>{failed, left, failed}));
}

TEST_F(ListenLoopTest, HeartbeatGoesOnWhileTheLoopWaitsAtTheCap) {
  keybase_.setListenOutput(1, chatLine(1) + "\n" + chatLine(2) + "\n");
  keybase_.setListenHold(true);
  Gate gate;
  std::atomic<int> beats{0};
  start({.maxRunsInFlight = 1, .onHeartbeat = [&] { ++beats; }, .heartbeatInterval = 10ms},
        [&](ChatMessage m, PostTurn) {
          gate.enter();
          received_.message(std::move(m));
        });
  ASSERT_TRUE(gate.waitInside(1, 10s));
  // The second message waits for the first call to end; the loop is waiting, not stuck.
  const int before = beats.load();
  // Counted from a value read after the cap was reached, so earlier beats do not help: five more
  // at 10 ms apart must come while the second message waits.
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return beats.load() >= before + 5; }, 10s));
  gate.open();
  ASSERT_TRUE(received_.waitFor(2, 0));
}

TEST_F(ListenLoopTest, WithoutRoomForARunMessagesWaitInTheQueueNotInAThread) {
  keybase_.setListenOutput(1, chatLine(1) + "\n");
  keybase_.setListenHold(true);
  std::atomic<bool> room{false};
  std::atomic<int> asked{0}, beats{0};
  start({.onHeartbeat = [&] { ++beats; },
         .heartbeatInterval = 10ms,
         .roomForRun =
             [&] {
               ++asked;
               return room.load();
             }});
  // Three questions for a single message show that a refusal is not final: the loop keeps the
  // message and asks again.
  ASSERT_TRUE(FakeKeybase::waitUntil([&] { return asked.load() >= 3; }, 10s));
  EXPECT_TRUE(received_.nothingBeyond(0, 0, 100ms)) << "a run started without room";
  const int before = beats.load();
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return beats.load() > before; }, 10s))
      << "waiting for room is not being stuck";
  // Nothing wakes the loop here; it learns of the room only by asking again.
  room = true;
  ASSERT_TRUE(received_.waitFor(1, 0)) << "asked again, it runs once there is room";
}

}  // namespace
}  // namespace replybot
