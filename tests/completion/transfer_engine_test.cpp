// The engine alone, with easy handles of the test's own: what it does when its multi handle
// fails under transfers in flight.
#include "completion/transfer_engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "standins/local_http_server.h"

namespace replybot {
namespace {

using namespace std::chrono_literals;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

size_t discard(char*, size_t, size_t n, void*) {
  return n;
}

// A GET of `url` whose body is dropped, run on `engine` from a thread of its own.
class Call {
 public:
  Call(TransferEngine& engine, const std::string& url) : easy_(curl_easy_init()) {
    curl_easy_setopt(easy_.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_.get(), CURLOPT_WRITEFUNCTION, discard);
    transfer_ = std::make_unique<EngineTransfer>(easy_.get());
    thread_ = std::thread([this, &engine] { handed_ = engine.perform(*transfer_).ok(); });
  }
  ~Call() {
    if (thread_.joinable()) thread_.join();
  }
  const EngineTransfer& wait() {
    thread_.join();
    return *transfer_;
  }
  bool handed() const { return handed_; }

 private:
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<EngineTransfer> transfer_;
  std::thread thread_;
  bool handed_ = false;
};

// A wait that fails (as curl_multi_poll does when poll() itself fails) ends every transfer on
// that multi handle with one text, at once rather than at their limits, and the engine does not
// try the failing handle again and again: of a failure injected for good, one wait is used.
// The next transfer runs on a new multi handle.
TEST(TransferEngine, AFailingMultiHandleEndsItsTransfersWithoutSpinning) {
  auto started = HttpTestServer::start([](const HttpRequest& req) {
    return req.target == "/hang" ? HttpReply::hang() : HttpReply::response(200, "{}");
  });
  ASSERT_TRUE(started.ok()) << started.error().text();
  HttpTestServer& server = *started.value();
  TransferEngine engine(false, 60s);

  constexpr std::size_t kCalls = 3;
  std::vector<std::unique_ptr<Call>> calls;
  for (std::size_t i = 0; i < kCalls; ++i) {
    calls.push_back(std::make_unique<Call>(engine, server.baseUrl() + "/hang"));
  }
  ASSERT_TRUE(server.waitForRequests(kCalls, 30s));
  constexpr int kInjected = 1000;
  engine.injectWaitFailures(CURLM_UNRECOVERABLE_POLL, kInjected);
  for (auto& c : calls) {
    const EngineTransfer& t = c->wait();
    EXPECT_TRUE(c->handed());
    EXPECT_EQ(t.result, CURLE_FAILED_INIT);
    EXPECT_EQ(t.engineFailure, std::string("the HTTP client failed: curl_multi_poll: ") +
                                   curl_multi_strerror(CURLM_UNRECOVERABLE_POLL));
  }
  EXPECT_EQ(engine.injectedWaitFailuresLeft(), kInjected - 1);

  engine.injectWaitFailures(CURLM_OK, 0);
  Call after(engine, server.baseUrl() + "/fine");
  const EngineTransfer& t = after.wait();
  EXPECT_EQ(t.result, CURLE_OK) << curl_easy_strerror(t.result);
  EXPECT_EQ(t.engineFailure, "");
}

}  // namespace
}  // namespace replybot
