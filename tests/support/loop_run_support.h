// What the tests of child runs on the event loop share: a loop, turning it until something
// has happened, and a run that keeps the result of its child.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chattool/loop_child.h"
#include "chattool/subprocess.h"
#include "common/event_loop.h"

namespace replybot::testing {

inline std::unique_ptr<EventLoop> newLoop() {
  auto loop = EventLoop::create();
  EXPECT_TRUE(loop.ok()) << loop.error().text();
  return std::move(loop).value();
}

// Turns the loop until `done` or a generous deadline; false at the deadline.
inline bool turnUntil(EventLoop& loop, const std::function<bool()>& done,
                      std::chrono::seconds within = std::chrono::seconds(30)) {
  const auto deadline = EventLoop::Clock::now() + within;
  while (!done()) {
    if (EventLoop::Clock::now() > deadline) return false;
    EXPECT_TRUE(loop.turn(std::chrono::milliseconds(50)).ok());
  }
  return true;
}

inline std::string text(const Result<std::string>& r) {
  return r.ok() ? "ok: " + r.value() : "error: " + r.error().text();
}

// A run that awaits the child and keeps what it gave.
inline Task awaitChild(EventLoop& loop, ChildRegistry& registry, std::vector<std::string> argv,
                       ChildLimits limits, std::optional<Result<std::string>>& out) {
  out = co_await runChildOnLoop(loop, registry, std::move(argv), limits);
}

}  // namespace replybot::testing
