// The client of the completion service: one POST per completion, awaited by a run on the
// caller's event loop (completeOnLoop). Every call in flight runs on one transfer engine on
// that loop (one libcurl multi handle), so calls share connections: HTTP/2 streams on one
// connection over HTTPS, a kept pool of connections over HTTP/1.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/event_loop.h"
#include "common/memory_budget.h"
#include "common/result.h"
#include "completion/completion_types.h"

namespace replybot {

// Where the service lives when start-up is given no other address.
inline constexpr std::string_view kDefaultCompletionBaseUrl = "https://api.openai.com/v1";

// The largest reply body a call reads: a success body whose first value is not complete by
// then, or any other reply, ends the call there. Real replies are a few KB.
inline constexpr std::size_t kMaxCompletionReplyBytes = std::size_t{4} << 20;

// The limit over each whole exchange.
inline constexpr std::chrono::milliseconds kCompletionTimeout = std::chrono::seconds(30);

// What keeps `baseUrl` from beginning every request's address: nothing, only its port (not a
// number from 0 to 65535), or that it is no absolute http or https URL with a host.
enum class BaseUrlFault { kNone, kBadPort, kNotUsable };
BaseUrlFault baseUrlFault(const std::string& baseUrl);

class CompletionClient {
 public:
  // With its engine on `loop`, which its owner runs and which outlives the client. Only
  // records its settings: nothing is sent or checked until the first call. A zero timeout
  // means no limit. With a `budget`, every reply body takes its bytes from it while the call
  // reads it (and gives them back when the call ends); a body the budget cannot cover ends the
  // call as one past kMaxCompletionReplyBytes does, with the budget's text as the cause.
  // Destroy it on the loop thread once no call is in flight (each run that awaited one has
  // ended or been destroyed); that closes every connection.
  CompletionClient(EventLoop& loop, std::string key, std::string baseUrl,
                   std::chrono::milliseconds timeout = kCompletionTimeout,
                   MemoryBudget* budget = nullptr);
  ~CompletionClient();
  CompletionClient(CompletionClient&&) noexcept;
  CompletionClient& operator=(CompletionClient&&) noexcept;
  CompletionClient(const CompletionClient&) = delete;
  CompletionClient& operator=(const CompletionClient&) = delete;

  // One request to <baseUrl>/engines/<engine>/completions, as a step of a run on the loop
  // thread: `Result<CompletionResult> r = co_await client.completeOnLoop(params);`. Any number
  // of runs may await calls at once; the timeout bounds the whole exchange. On failure the
  // error text is the HTTP layer's, "failed encoding json: ...", "invalid json response: ...",
  // "failed to read from body: ..." or a CompletionServiceError's text; it never contains the
  // key. Destroying the awaiting run while the call is in flight takes its transfer off the
  // engine, and its handle and budget share go with it. Requires curl_global_init() to have
  // been called before any thread started.
  ValueTask<CompletionResult> completeOnLoop(CompletionParams params) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace replybot
