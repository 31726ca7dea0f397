// The values of the completion link: what a request asks for, what a successful reply holds,
// and the service's own error. Plain values, shared by the client and its wire formats.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace replybot {

// What to ask for. The request body carries the members in this order; the comment on each
// says when it is written at all, since the service treats "absent" and "null" differently
// from a default value for some of them.
struct CompletionParams {
  std::optional<std::vector<std::string>> prompt;  // always; unset is null
  std::optional<std::int64_t> maxTokens;           // only when set
  std::optional<float> temperature;                // only when set (a set 0 is sent as 0)
  std::optional<float> topP;                       // only when set
  std::optional<std::int64_t> n;                   // always; unset is null
  std::optional<std::int64_t> logprobs;            // always; unset is null
  bool echo = false;                               // always
  std::vector<std::string> stop;                   // only when non-empty
  float presencePenalty = 0;                       // always
  float frequencyPenalty = 0;                      // always
  // Only when true. completeOnLoop() always clears it: a streamed reply is not something it reads.
  bool stream = false;
};

struct CompletionLogprobs {
  std::vector<std::string> tokens;
  std::vector<float> tokenLogprobs;
  std::vector<std::map<std::string, float>> topLogprobs;
  std::vector<std::int64_t> textOffset;
};

struct CompletionChoice {
  std::string text;  // exactly as received, leading line ends included
  std::int64_t index = 0;
  CompletionLogprobs logprobs;
  std::string finishReason;
};

// A member that is missing or null in the reply leaves its field empty (zero).
struct CompletionResult {
  std::string id;
  std::string object;
  std::int64_t created = 0;
  std::string model;
  std::vector<CompletionChoice> choices;
};

// A reply with a status outside 200..299. `status` is always the HTTP status, whatever the
// body claims; type "Unexpected" with the raw body as message when the body is not the
// service's error envelope.
struct CompletionServiceError {
  std::int64_t status = 0;
  std::string type;
  std::string message;

  // "[status:type] message"
  std::string text() const;
  Error toError() const { return Error(text()); }
};

}  // namespace replybot
