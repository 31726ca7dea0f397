// Shared by the completion client tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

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

}  // namespace replybot::completion_test
