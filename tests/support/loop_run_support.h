// What the tests of child runs on the event loop share beside loop_test_support.h: a result
// as text, and a run that keeps the result of its child.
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
#include "support/loop_test_support.h"

namespace replybot::testing {

inline std::string text(const Result<std::string>& r) {
  return r.ok() ? "ok: " + r.value() : "error: " + r.error().text();
}

// A run that awaits the child and keeps what it gave.
inline Task awaitChild(EventLoop& loop, ChildRegistry& registry, std::vector<std::string> argv,
                       ChildLimits limits, std::optional<Result<std::string>>& out) {
  out = co_await runChildOnLoop(loop, registry, std::move(argv), limits);
}

}  // namespace replybot::testing
