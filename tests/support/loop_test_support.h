// What every test of runs on the event loop needs: a loop, and turning it on the test's thread
// until something has happened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "common/event_loop.h"

namespace replybot::testing {

inline std::unique_ptr<EventLoop> newLoop() {
  auto loop = EventLoop::create();
  EXPECT_TRUE(loop.ok()) << loop.error().text();
  return loop.ok() ? std::move(loop).value() : nullptr;
}

// Turns the loop until `done`, for `within` at most; false at the deadline, or when a turn
// fails (which fails the test too).
inline bool turnUntil(EventLoop& loop, const std::function<bool()>& done,
                      EventLoop::Clock::duration within = std::chrono::seconds(30)) {
  const auto deadline = EventLoop::Clock::now() + within;
  while (!done()) {
    if (EventLoop::Clock::now() > deadline) return false;
    if (Status turned = loop.turn(std::chrono::milliseconds(20)); !turned.ok()) {
      ADD_FAILURE() << "the loop's turn failed: " << turned.error().text();
      return false;
    }
  }
  return true;
}

}  // namespace replybot::testing
