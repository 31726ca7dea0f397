// Shared by the completion client tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/event_loop.h"
#include "common/memory_budget.h"
#include "completion/completion_client.h"

namespace replybot::completion_test {

// Distinctive enough that finding it in a text cannot be a coincidence.
inline constexpr char kKey[] = "sk-Qz81-test-key-d3b4e7";

inline CompletionParams botParams(std::string prompt) {
  CompletionParams p;
  p.prompt = std::vector<std::string>{std::move(prompt)};
  p.maxTokens = 80;
  p.stop = {"\n"};
  return p;
}

inline std::string botBody(const std::string& jsonPrompt) {
  return R"({"prompt":[)" + jsonPrompt +
         R"(],"max_tokens":80,"n":null,"logprobs":null,"echo":false,"stop":["\n"],)"
         R"("presence_penalty":0,"frequency_penalty":0})";
}

inline constexpr char kReply[] =
    R"({"id":"cmpl-3kQ9","object":"text_completion","created":1589478378,"model":"davinci",)"
    R"("choices":[{"text":"\n\nThis is a test","index":0,"logprobs":null,)"
    R"("finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":6,)"
    R"("total_tokens":11}})";

// Sets or unsets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The run of one call: awaits it, then hands its result over.
inline Task callInto(const CompletionClient& client, CompletionParams params,
                     std::shared_ptr<std::promise<Result<CompletionResult>>> out) {
  auto result = co_await client.completeOnLoop(std::move(params));
  out->set_value(std::move(result));
}

// A client on an event loop run by a thread of its own, as the daemon runs its one loop. Each
// call is a run on that loop awaiting completeOnLoop(), started from the test's thread, which
// takes its result later (start) or waits for it (complete); the test's thread stays free to
// watch the server meanwhile. Destroyed once every call has ended: the client goes on the
// loop thread, then the loop and its thread.
class LoopClient {
 public:
  LoopClient(std::string key, std::string baseUrl,
             std::chrono::milliseconds timeout = kCompletionTimeout, MemoryBudget* budget = nullptr)
      : state_(std::make_unique<State>()) {
    auto loop = EventLoop::create();
    EXPECT_TRUE(loop.ok()) << loop.error().text();
    state_->loop = std::move(loop).value();
    state_->client.emplace(*state_->loop, std::move(key), std::move(baseUrl), timeout, budget);
    State* state = state_.get();
    state_->thread = std::thread([state] { EXPECT_TRUE(state->loop->run().ok()); });
  }
  ~LoopClient() {
    if (!state_) return;  // moved from
    State* state = state_.get();
    state->loop->post([state] {
      EXPECT_TRUE(state->runs.empty()) << "the client went with calls in flight";
      state->client.reset();
      state->loop->stop();
    });
    state->thread.join();
  }
  LoopClient(LoopClient&&) noexcept = default;
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  std::future<Result<CompletionResult>> start(CompletionParams params) const {
    auto out = std::make_shared<std::promise<Result<CompletionResult>>>();
    auto result = out->get_future();
    State* state = state_.get();
    state->loop->post([state, params = std::move(params), out]() mutable {
      const auto run = state->runs.emplace(state->runs.end());
      *run = callInto(*state->client, std::move(params), std::move(out));
      run->onDone([state, run] { state->runs.erase(run); });
    });
    return result;
  }
  Result<CompletionResult> complete(CompletionParams params) const {
    return start(std::move(params)).get();
  }

 private:
  // On the heap, so that the loop thread's view of it survives a move of the LoopClient.
  struct State {
    std::unique_ptr<EventLoop> loop;
    std::optional<CompletionClient> client;
    std::list<Task> runs;  // the loop thread's alone
    std::thread thread;
  };
  std::unique_ptr<State> state_;
};

}  // namespace replybot::completion_test
