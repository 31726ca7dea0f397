// The watchdog's pings follow the heartbeat of the part they vouch for, and the status line
// follows the listener and the counts, with the manager's side a recorder.
#include "service_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace replybot {
namespace {

using namespace std::chrono_literals;

class Recorder {
 public:
  ServiceStatus::Send sender() {
    return [this](std::string_view d) {
      std::lock_guard lock(mu_);
      sent_.emplace_back(d);
    };
  }
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t count(const std::string& datagram) const {
    const auto all = sent();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), datagram));
  }
  // Polls until `done` holds, for up to 30 s.
  bool waitUntil(const std::function<bool()>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(ServiceStatusTest, PingsStopWhenTheHeartbeatDoes) {
  Recorder manager;
  ServiceStatus status({.username = "bot1",
                        .watchdogTimeout = 20ms,  // a ping every 10 ms
                        .heartbeatStale = 200ms,
                        .statusLines = false,
                        .send = manager.sender()});
  ASSERT_TRUE(status.start().ok());
  std::atomic<bool> beating = true;
  std::thread loop([&] {
    while (beating) {
      status.heartbeat();
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(manager.waitUntil([&] { return manager.count("WATCHDOG=1") >= 10; }));
  beating = false;  // the loop is stuck from here on
  loop.join();
  // Pings go on until the last beat is stale, and then no more come: once two stale periods
  // are over, the count stays where it is.
  std::this_thread::sleep_for(400ms);
  const std::size_t stuck = manager.count("WATCHDOG=1");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(manager.count("WATCHDOG=1"), stuck);
  // Beating again brings them back.
  status.heartbeat();
  EXPECT_TRUE(manager.waitUntil([&] { return manager.count("WATCHDOG=1") > stuck; }));
  for (const auto& d : manager.sent()) EXPECT_EQ(d, "WATCHDOG=1");
}

TEST(ServiceStatusTest, StatusFollowsTheListenerAndTheCounts) {
  Recorder manager;
  ServiceStatus status({.username = "bot1",
                        .statusInterval = 10ms,
                        .listenerSettle = 50ms,
                        .send = manager.sender()});
  EXPECT_EQ(status.statusText(), "") << "nothing to say before a listener";
  ASSERT_TRUE(status.start().ok());
  status.listenerStarted();
  const std::string idle = "STATUS=answering as bot1: 0 answered, 0 failed, 0 in flight";
  ASSERT_TRUE(manager.waitUntil([&] { return manager.count(idle) == 1; }));

  ++status.counts().answered;
  ++status.counts().answered;
  ++status.counts().failed;
  ++status.counts().inFlight;
  const std::string busy = "STATUS=answering as bot1: 2 answered, 1 failed, 1 in flight";
  ASSERT_TRUE(manager.waitUntil([&] { return manager.count(busy) == 1; }));

  // A listener that fails, is started again and fails again: down since the first failure,
  // with the latest reason, on one line whatever the client wrote.
  status.listenerFailed(Error("keybase chat api-listen: exit status 3"));
  status.listenerStarted();
  status.listenerFailed(Error("keybase chat api-listen: exit status 1: Keybase isn't\nrunning"));
  ASSERT_TRUE(manager.waitUntil([&] {
    const auto all = manager.sent();
    return all.back().find("exit status 1") != std::string::npos;
  }));
  const std::string down = manager.sent().back();
  EXPECT_TRUE(down.starts_with("STATUS=not listening since ")) << down;
  EXPECT_TRUE(
      down.ends_with(": keybase chat api-listen: exit status 1: Keybase isn't running; "
                     "starting the listener again every second"))
      << down;

  // Up again once a listener has run for listenerSettle.
  status.listenerStarted();
  ASSERT_TRUE(manager.waitUntil([&] { return manager.count(busy) == 2; }));
  // Each text once per change: nothing was sent twice in a row.
  const auto all = manager.sent();
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]) << i;
}

TEST(ServiceStatusTest, StatusLineIsOneBoundedLine) {
  EXPECT_EQ(statusLine("a\nb\tc\x7f"), "a b c ");
  const std::string longText = std::string(kMaxStatusBytes - 1, 'x') + "\xC3\xA9" + "tail";
  EXPECT_EQ(statusLine(longText), std::string(kMaxStatusBytes - 1, 'x'));
}

}  // namespace
}  // namespace replybot
