// Completion client costs: writing the bot's request, decoding a reply, and whole calls.
//
// The whole-call pair runs completeOnLoop(), one call at a time awaited by a run on an event
// loop turned by the benchmark's thread, and a bare libcurl loop (one reused easy handle, the
// same headers and body) against the same local keep-alive server in the same run; compare
// their items_per_second. Run with e.g.
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <optional>
#include <string>

#include "common/event_loop.h"
#include "completion/completion_client.h"
#include "completion/completion_codec.h"
#include "standins/local_http_server.h"

namespace replybot {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

// Both whole-call benchmarks build their request here with the same prompt, so the client and the
// bare curl loop send the same parameters. The prompt goes in as a list of one.
CompletionParams botParams(std::string prompt) {
  CompletionParams p;
  p.prompt = std::vector<std::string>{std::move(prompt)};
  p.maxTokens = 80;
  p.stop = {"\n"};
  return p;
}

// About 1 KB of chat history, with the line ends and quotes a real prompt has.
std::string prompt1k() {
  // Whole exchanges of 57 bytes are added until the size reaches 1000, so the loop stops at 18 of
  // them, 1026 bytes, and the closing "bot:" makes it 1030.
  std::string p;
  while (p.size() < 1000) p += "alice: did you see \"the match\" last night?\nbot: I did <3\n";
  return p + "bot:";
}

// About 4 KB: a long choice with its logprobs.
std::string reply4k() {
  std::string tokens, logprobs, top, offsets, text;
  for (int i = 0; i < 60; ++i) {
    // The separator is empty for the first token, so none of the four arrays starts with a comma,
    // which would make the JSON invalid.
    const std::string sep = i ? "," : "";
    const std::string tok = " word" + std::to_string(i);
    text += tok;
    tokens += sep + "\"" + tok + "\"";
    // Adding 100 keeps three digits after the point, from -0.100 for the first token to -0.159 for
    // the last.
    logprobs += sep + "-0." + std::to_string(100 + i);
    top += sep + "{\"" + tok + "\":-0." + std::to_string(100 + i) + ",\" x\":-2.5}";
    offsets += sep + std::to_string(i * 6);
  }
  return R"({"id":"cmpl-uqkvlQyYK7bGYrRHQ0eXlWi7","object":"text_completion",)"
         R"("created":1589478378,"model":"davinci","choices":[{"text":")" +
         text + R"(","index":0,"logprobs":{"tokens":[)" + tokens + "],\"token_logprobs\":[" +
         logprobs + "],\"top_logprobs\":[" + top + "],\"text_offset\":[" + offsets +
         R"(]},"finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":60,)"
         R"("total_tokens":65}})";
}

// The whole-call benchmarks get this short reply without logprobs, so decoding stays a small part
// of what they time.
constexpr char kReply[] =
    R"({"id":"cmpl-uqkvlQyYK7bGYrRHQ0eXlWi7","object":"text_completion","created":1589478378,)"
    R"("model":"davinci","choices":[{"text":"\n\nThis is a test","index":0,"logprobs":null,)"
    R"("finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":6,)"
    R"("total_tokens":11}})";
// The server's handler ignores the request, so the key matters just in being the same for both
// clients.
constexpr char kKey[] = "sk-bench-key";

void BM_EncodeBotRequest(benchmark::State& state) {
  const CompletionParams p = botParams(prompt1k());
  for (auto _ : state) {
    auto body = encodeCompletionRequest(p);
    benchmark::DoNotOptimize(body);
  }
  // The size comes from one more encoding after the timed loop, so measuring it costs the result
  // nothing.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(encodeCompletionRequest(p).value().size()));
}
BENCHMARK(BM_EncodeBotRequest);

void BM_DecodeReply4k(benchmark::State& state) {
  const std::string body = reply4k();
  CompletionDecoder decoder;
  // The timed loop does not look at the outcome, so a fixture that fails to decode would be timed
  // as an error path. This check ends the benchmark first.
  if (!decoder.decodeResult(body).ok()) state.SkipWithError("fixture does not decode");
  for (auto _ : state) {
    auto r = decoder.decodeResult(body);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeReply4k);

HttpTestServer& server() {
  // Started on first use and kept for the whole process, so both whole-call benchmarks talk to the
  // same server whichever runs first.
  static std::unique_ptr<HttpTestServer> s = [] {
    const HttpReply reply = HttpReply::response(200, kReply);
    auto started = HttpTestServer::start([reply](const HttpRequest&) { return reply; });
    return started.ok() ? std::move(started).value() : nullptr;
  }();
  return *s;
}

// The parameters are taken by value and live in the coroutine's frame, while `client` and `out`
// are references that must outlive the run. `out` stays empty until the call has ended, whether it
// succeeded or failed.
Task completeInto(const CompletionClient& client, CompletionParams params,
                  std::optional<Result<CompletionResult>>& out) {
  out.emplace(co_await client.completeOnLoop(std::move(params)));
}

void BM_CompleteKeepAlive(benchmark::State& state) {
  auto loop = EventLoop::create();
  if (!loop.ok()) {
    state.SkipWithError(loop.error().text().c_str());
    return;
  }
  EventLoop& onLoop = *loop.value();
  {
    // One client serves every iteration, which is what lets its connection be reused from call to
    // call.
    const CompletionClient client(onLoop, kKey, server().baseUrl() + "/v1");
    const CompletionParams p = botParams("Q: hello\nA:");
    for (auto _ : state) {
      std::optional<Result<CompletionResult>> r;
      Task run = completeInto(client, p, r);
      while (!run.done()) {
        if (!onLoop.turn(std::chrono::seconds(30)).ok()) break;
      }
      // An empty `r` means a turn failed before the run finished; a filled one without a value
      // holds the call's own error.
      if (!r || !r->ok()) {
        state.SkipWithError(r ? r->error().text().c_str() : "the loop failed");
        break;
      }
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompleteKeepAlive)->UseRealTime();

// libcurl passes an element size of 1, so `n` is the byte count. Returning any other number would
// make the transfer fail.
size_t collect(char* data, size_t, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, n);
  return n;
}

void BM_BareCurlKeepAlive(benchmark::State& state) {
  const std::string url = server().baseUrl() + "/v1/engines/davinci/completions";
  const std::string body = encodeCompletionRequest(botParams("Q: hello\nA:")).value();
  const std::string auth = std::string("Authorization: Bearer ") + kKey;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, auth.c_str());
  // A header name with nothing after the colon tells libcurl to leave that header out, so it does
  // not announce the body and wait for a go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  CURL* h = curl_easy_init();
  std::string reply;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps this pointer without copying the data, so `body` has to outlive the last
  // transfer.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  for (auto _ : state) {
    // collect() appends, so without this each reply would pile up behind the earlier ones.
    reply.clear();
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(reply);
  }
  // The handle still refers to the header list, so it goes first and the list after it.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCurlKeepAlive)->UseRealTime();

}  // namespace
}  // namespace replybot

int main(int argc, char** argv) {
  // Global set-up comes before any benchmark runs, and so before the first one that needs it
  // starts the server or a transfer.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
