// The client of the completion service: one POST per completion, over a pool of kept-alive
// connections shared by every thread that calls it.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "completion/completion_types.h"

namespace replybot {

// Where the service lives when start-up is given no other address.
inline constexpr std::string_view kDefaultCompletionBaseUrl = "https://api.openai.com/v1";

// The largest reply body a call reads: a success body whose first value is not complete by
// then, or any other reply, ends the call there. Real replies are a few KB.
inline constexpr std::size_t kMaxCompletionReplyBytes = std::size_t{4} << 20;

// Whether `baseUrl` parses as an absolute http or https URL with a host, as every request's
// address begins with it.
bool isUsableBaseUrl(const std::string& baseUrl);

class CompletionClient {
 public:
  // Only records its settings: nothing is sent or checked until complete(). A zero timeout
  // means no limit.
  CompletionClient(std::string key, std::string baseUrl,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~CompletionClient();
  CompletionClient(CompletionClient&&) noexcept;
  CompletionClient& operator=(CompletionClient&&) noexcept;
  CompletionClient(const CompletionClient&) = delete;
  CompletionClient& operator=(const CompletionClient&) = delete;

  // One request to <baseUrl>/engines/<engine>/completions. Safe to call from any number of
  // threads at once; the timeout bounds the whole exchange. On failure the error text is the
  // HTTP layer's, "failed encoding json: ...", "invalid json response: ...", "failed to read
  // from body: ..." or a CompletionServiceError's text; it never contains the key.
  // Requires curl_global_init() to have been called before any thread started.
  Result<CompletionResult> complete(const CompletionParams& params) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace replybot
