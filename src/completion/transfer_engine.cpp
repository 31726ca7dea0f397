// The engine thread's loop: take what was handed over into the queue, hand curl what the
// host's protocol allows, let curl work, let finished callers go, and repeat while more may go;
// then sleep in curl_multi_poll until a socket, a timer of curl's, a cut, a queued transfer's
// limit or a hand-over (curl_multi_wakeup) needs it. Callers take `mu_` only to hand over; the
// wake-up is sent under it, because the multi handle is replaced under it and must not be
// closed while a caller wakes it. One wake-up serves any number of hand-overs until the engine
// takes them.
//
// With no transfer left the multi handle lingers (kIdleLinger) so a burst that follows reuses
// its connections, then is closed with them and the thread ends; the next hand-over starts a
// new thread, which opens a new multi handle and learns the host's protocol anew. A multi
// handle's connections are otherwise only pruned when a new transfer looks for one, so after
// the last burst they would be kept for good, as many as the burst had in flight.
//
// A failing curl_multi_perform or curl_multi_poll is not retried on the same handle: it fails
// the same way at once, and the loop would spin on it. Every transfer on it ends with the
// failure's text, the handle is dropped, and the queue goes on with a new one.
#include "completion/transfer_engine.h"

#include <openssl/ssl.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace replybot {

namespace {

// How many transfers curl may put on one HTTP/2 connection by its own count: the server's
// SETTINGS_MAX_CONCURRENT_STREAMS is what limits them (curl takes a connection at it for
// full); curl's default of 100 would open connections below a server's larger limit.
constexpr long kMaxStreamsPerConnection = 100000;
// The longest the engine sleeps while transfers are in flight; curl's own timers wake it
// sooner where it needs to.
constexpr int kMaxPollMs = 1000;

using std::chrono::duration_cast;
using std::chrono::milliseconds;

int onPrereq(void* user, char*, char*, int, int) noexcept {
  auto& t = *static_cast<EngineTransfer*>(user);
  t.engine->onAttached(t);
  return CURL_PREREQFUNC_OK;
}

using PrereqFunction = int (*)(void*, char*, char*, int, int);

// Typed setters: curl_easy_setopt is variadic, and a mistyped argument compiles silently.
CURLcode setLong(CURL* h, CURLoption o, long v) {
  return curl_easy_setopt(h, o, v);
}
CURLcode setPointer(CURL* h, CURLoption o, void* v) {
  return curl_easy_setopt(h, o, v);
}
CURLcode setPrereq(CURL* h, PrereqFunction f) {
  return curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, f);
}
CURLMcode setMulti(CURLM* m, CURLMoption o, long v) {
  return curl_multi_setopt(m, o, v);
}

// What the connection under `easy` agreed in its TLS handshake: h2 or not; nullopt when that
// cannot be told (no TLS session in view, or a TLS library other than OpenSSL).
std::optional<bool> negotiatedHttp2(CURL* easy) {
  curl_tlssessioninfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL || info->internals == nullptr) {
    return std::nullopt;
  }
  const unsigned char* alpn = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(static_cast<SSL*>(info->internals), &alpn, &length);
  return length == 2 && std::memcmp(alpn, "h2", 2) == 0;
}

}  // namespace

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Should the wake-up fail, the engine's poll ends within kMaxPollMs all the same.
    if (multi_) (void)curl_multi_wakeup(multi_.get());
  }
  if (thread_.joinable()) thread_.join();
}

Result<void> TransferEngine::perform(EngineTransfer& t) {
  t.handedOver = Clock::now();
  {
    std::lock_guard lock(mu_);
    try {
      incoming_.push_back(&t);
    } catch (const std::bad_alloc&) {
      return Error("failed to start the HTTP client: out of memory");
    }
    if (!running_) {
      // The last thread has left run() for good; joining it takes no time.
      if (thread_.joinable()) thread_.join();
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::exception& e) {  // std::system_error, or bad_alloc
        incoming_.pop_back();
        return Error(std::string("failed to start the HTTP client: ") + e.what());
      }
      running_ = true;
    }
    // Without a multi handle the thread is starting, or closing the old one, and looks at
    // `incoming_` before it ends. A wake-up that fails is tried again by the next hand-over;
    // meanwhile the engine's poll ends within kMaxPollMs.
    if (!wakePending_ && multi_ && curl_multi_wakeup(multi_.get()) == CURLM_OK) {
      wakePending_ = true;
    }
  }
  std::unique_lock done(t.doneMutex);
  t.doneCv.wait(done, [&t] { return t.done; });
  return {};
}

void TransferEngine::cutAt(EngineTransfer& t, Clock::time_point when) {
  if (!t.cut) cuts_.push_back(&t);  // reserved in add(), so this cannot throw
  t.cut = when;
}

void TransferEngine::injectWaitFailures(CURLMcode code, int times) {
  injectedCode_ = code;
  injectedLeft_ = times;
}

TransferEngine::MultiPtr TransferEngine::makeMulti() const {
  MultiPtr m(curl_multi_init());
  if (!m) return m;
  CURLM* h = m.get();
  if (setMulti(h, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK ||
      setMulti(h, CURLMOPT_MAXCONNECTS, kKeptConnections) != CURLM_OK ||
      setMulti(h, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection) != CURLM_OK ||
      setMulti(h, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections) != CURLM_OK) {
    m.reset();
  }
  return m;
}

void TransferEngine::resetKnowledge() {
  protocol_ = https_ ? Protocol::kUnknown : Protocol::kHttp1;
  http1Only_ = false;
  round_ = 1;
}

void TransferEngine::run() {
  pthread_setname_np(pthread_self(), "completion");
  std::vector<EngineTransfer*> taken;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (incoming_.empty() && active_ == 0 && waiting_.empty()) {
        const bool lingerOver = Clock::now() - idleSince_ >= kIdleLinger;
        if (multi_ && !stopping_ && !lingerOver) break;  // poll on through the linger
        if (multi_) {
          MultiPtr retired = std::move(multi_);
          lock.unlock();  // closing connections may take a while; hand-overs need not wait
          retired.reset();
          lock.lock();
          continue;
        }
        running_ = false;
        return;
      }
      taken.swap(incoming_);
      wakePending_ = false;
      if (!multi_ && !(taken.empty() && waiting_.empty())) {
        if (active_ == 0) resetKnowledge();
        multi_ = makeMulti();
        keptConnections_ = kKeptConnections;
      }
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      try {
        waiting_.push_back(taken[i]);
      } catch (const std::bad_alloc&) {
        for (; i < taken.size(); ++i) finish(*taken[i], CURLE_OUT_OF_MEMORY);
      }
    }
    taken.clear();
    CURLM* m = multi_.get();
    if (m == nullptr) {
      // curl_multi_init failed (out of memory): nothing can run until the next hand-over.
      while (!waiting_.empty()) {
        EngineTransfer* t = waiting_.front();
        waiting_.pop_front();
        t->engineFailure = "failed to start the HTTP client: out of memory";
        finish(*t, CURLE_FAILED_INIT);
      }
      continue;
    }
    bool failed = false;
    do {
      const std::size_t added = admit(Clock::now());
      int running = 0;
      const CURLMcode rc = curl_multi_perform(m, &running);
      if (rc != CURLM_OK) {
        failMulti("curl_multi_perform", rc);
        failed = true;
        break;
      }
      const Clock::time_point now = Clock::now();
      finishDone(now);
      finishCut(now);
      if (added > 0 && protocol_ == Protocol::kMultiplexed) {
        // A round that found room on the connections grows; one that made curl open a
        // connection starts again from one transfer once that one is up.
        round_ = attaching_ == 0 ? std::min(round_ * 2, kMaxRound) : 1;
      }
    } while (!waiting_.empty() && mayAdd(0));
    if (failed) continue;
    const CURLMcode rc = wait(m, pollTimeoutMs(Clock::now()));
    if (rc != CURLM_OK) failMulti("curl_multi_poll", rc);
  }
}

bool TransferEngine::mayAdd(std::size_t addedThisRound) const {
  switch (protocol_) {
    case Protocol::kHttp1: return active_ < static_cast<std::size_t>(kMaxConnections);
    case Protocol::kUnknown: return attaching_ == 0 && addedThisRound == 0;
    case Protocol::kMultiplexed:
      return active_ < kMaxMultiplexedInFlight && attaching_ == addedThisRound &&
             addedThisRound < round_;
  }
  return false;
}

std::size_t TransferEngine::admit(Clock::time_point now) {
  // Oldest first, and every transfer has the same limit: the front is the first to expire.
  while (limit_.count() > 0 && !waiting_.empty() && waiting_.front()->handedOver + limit_ <= now) {
    EngineTransfer* t = waiting_.front();
    waiting_.pop_front();
    t->waitedForConnection = duration_cast<milliseconds>(now - t->handedOver);
    finish(*t, CURLE_OPERATION_TIMEDOUT);
  }
  std::size_t added = 0;
  while (!waiting_.empty() && mayAdd(added)) {
    EngineTransfer* t = waiting_.front();
    waiting_.pop_front();
    add(*t, now);
    ++added;
  }
  return added;
}

void TransferEngine::add(EngineTransfer& t, Clock::time_point now) {
  t.engine = this;
  t.attached = false;
  t.queued = duration_cast<milliseconds>(now - t.handedOver);
  CURL* h = t.easy;
  long left = 0;
  if (limit_.count() > 0) {
    // The limit counts from the hand-over: the wait in the queue is part of it.
    left = static_cast<long>(
        std::max<long long>(1, duration_cast<milliseconds>(t.handedOver + limit_ - now).count()));
  }
  // HTTP/2 where TLS offers it (ALPN); over plain HTTP, HTTP/1.1. PIPEWAIT makes a transfer
  // that finds the host's only connection still handshaking wait to learn whether it may
  // share it. After an HTTP/2 server dropped transfers, HTTP/1.1 only.
  const bool http2 = https_ && !http1Only_;
  CURLMcode rc = CURLM_OUT_OF_MEMORY;
  try {
    cuts_.reserve(active_ + 1);
    if (setPointer(h, CURLOPT_PRIVATE, &t) == CURLE_OK && setPrereq(h, onPrereq) == CURLE_OK &&
        setPointer(h, CURLOPT_PREREQDATA, &t) == CURLE_OK &&
        setLong(h, CURLOPT_HTTP_VERSION, http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1) ==
            CURLE_OK &&
        setLong(h, CURLOPT_PIPEWAIT, http2 ? 1L : 0L) == CURLE_OK &&
        setLong(h, CURLOPT_TIMEOUT_MS, left) == CURLE_OK) {
      rc = curl_multi_add_handle(multi_.get(), h);
    }
  } catch (const std::bad_alloc&) {
  }
  if (rc != CURLM_OK) {
    // Never added, so there is nothing to remove: the caller sees the HTTP layer's text.
    finish(t, CURLE_OUT_OF_MEMORY);
    return;
  }
  t.added = true;
  ++active_;
  ++attaching_;
  // Linked first: the newest transfer on the multi handle heads the list.
  t.next = inFlight_;
  t.prev = nullptr;
  if (inFlight_ != nullptr) inFlight_->prev = &t;
  inFlight_ = &t;
  // Sized before the burst's transfers end: one that ends with the cache over its size
  // closes its connection, and the next call opens a new one.
  const long inFlight =
      static_cast<long>(std::min<std::size_t>(active_, static_cast<std::size_t>(kMaxConnections)));
  if (inFlight > keptConnections_ &&
      setMulti(multi_.get(), CURLMOPT_MAXCONNECTS, inFlight) == CURLM_OK) {
    keptConnections_ = inFlight;
  }
}

void TransferEngine::onAttached(EngineTransfer& t) {
  // curl calls this again for a transfer it retries on a fresh connection.
  if (!t.attached) {
    t.attached = true;
    --attaching_;
  }
  if (!https_ || http1Only_) return;
  if (const std::optional<bool> h2 = negotiatedHttp2(t.easy)) {
    t.overHttp2 = *h2;
    protocol_ = *h2 ? Protocol::kMultiplexed : Protocol::kHttp1;
  } else if (protocol_ == Protocol::kUnknown) {
    // Nothing to tell by: go carefully, as for HTTP/2, until a reply shows the version.
    t.overHttp2 = true;
    protocol_ = Protocol::kMultiplexed;
  }
}

void TransferEngine::learnFromReply(CURL* easy) {
  if (!https_ || http1Only_ || negotiatedHttp2(easy)) return;  // ALPN said it already
  long version = CURL_HTTP_VERSION_NONE;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
  if (version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) {
    protocol_ = Protocol::kHttp1;
  } else if (version == CURL_HTTP_VERSION_2_0) {
    protocol_ = Protocol::kMultiplexed;
  }
}

void TransferEngine::finish(EngineTransfer& t, CURLcode result) {
  if (t.added) {
    const CURLMcode rc = curl_multi_remove_handle(multi_.get(), t.easy);
    if (rc != CURLM_OK && t.engineFailure.empty()) {
      t.engineFailure = std::string("the HTTP client failed: curl_multi_remove_handle: ") +
                        curl_multi_strerror(rc);
      result = CURLE_FAILED_INIT;
    }
    forgetAdded(t);
  }
  if (t.cut) cuts_.erase(std::find(cuts_.begin(), cuts_.end(), &t));
  if (active_ == 0) idleSince_ = Clock::now();
  // Notified under the lock: once `done` is seen the caller may destroy `t` at once.
  std::lock_guard done(t.doneMutex);
  t.result = result;
  t.done = true;
  t.doneCv.notify_one();
}

void TransferEngine::forgetAdded(EngineTransfer& t) {
  t.added = false;
  --active_;
  if (!t.attached) --attaching_;
  if (t.prev != nullptr) t.prev->next = t.next;
  if (t.next != nullptr) t.next->prev = t.prev;
  if (inFlight_ == &t) inFlight_ = t.next;
  t.prev = t.next = nullptr;
}

bool TransferEngine::requeue(EngineTransfer& t, CURLcode result, Clock::time_point now) {
  if (!t.overHttp2 || t.requeues >= kMaxRequeues) return false;
  // curl ends a transfer that its connection's GOAWAY refused, again and again on fresh
  // connections, with "Connection died, tried 5 times before giving up" as a send or a
  // receive error, whichever the last try met.
  if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_HTTP2 &&
      result != CURLE_HTTP2_STREAM) {
    return false;
  }
  if (limit_.count() > 0 && t.handedOver + limit_ <= now) return false;
  // Only what the server never answered: a request it may have taken is not sent twice.
  long headerBytes = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_HEADER_SIZE, &headerBytes) != CURLE_OK ||
      headerBytes != 0) {
    return false;
  }
  try {
    waiting_.push_front(&t);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Off the multi handle as finish() takes it off, without letting the caller go.
  const CURLMcode rc = curl_multi_remove_handle(multi_.get(), t.easy);
  if (rc != CURLM_OK) {
    waiting_.pop_front();
    return false;
  }
  forgetAdded(t);
  if (t.cut) {
    cuts_.erase(std::find(cuts_.begin(), cuts_.end(), &t));
    t.cut.reset();
  }
  ++t.requeues;
  t.overHttp2 = false;
  // A server that drops streams (closing after a number of requests, say) serves a burst
  // better one request per connection, as over HTTP/1.1.
  http1Only_ = true;
  protocol_ = Protocol::kHttp1;
  return true;
}

void TransferEngine::finishDone(Clock::time_point now) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message does not outlive the removal of its handle.
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    void* p = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
    auto& t = *static_cast<EngineTransfer*>(p);
    learnFromReply(easy);
    if (requeue(t, result, now)) continue;
    if (result == CURLE_OPERATION_TIMEDOUT && !t.attached && limit_.count() > 0) {
      t.waitedForConnection = duration_cast<milliseconds>(now - t.handedOver);
    }
    finish(t, result);
  }
}

void TransferEngine::failMulti(const char* call, CURLMcode rc) {
  const std::string why =
      std::string("the HTTP client failed: ") + call + ": " + curl_multi_strerror(rc);
  while (EngineTransfer* t = inFlight_) {
    try {
      t->engineFailure = why;
    } catch (const std::bad_alloc&) {
    }
    finish(*t, CURLE_FAILED_INIT);  // unlinks it
  }
  MultiPtr retired;
  {
    std::lock_guard lock(mu_);
    retired = std::move(multi_);
    wakePending_ = false;
  }
  // Closed outside the lock; the next turn of the loop makes a new one for what waits.
}

void TransferEngine::finishCut(Clock::time_point now) {
  for (std::size_t i = 0; i < cuts_.size();) {
    if (*cuts_[i]->cut <= now) {
      learnFromReply(cuts_[i]->easy);
      finish(*cuts_[i], CURLE_OK);  // erases cuts_[i]
    } else {
      ++i;
    }
  }
}

CURLMcode TransferEngine::wait(CURLM* m, int timeoutMs) {
  for (int left = injectedLeft_.load(); left > 0;) {
    if (injectedLeft_.compare_exchange_weak(left, left - 1)) return injectedCode_.load();
  }
  return curl_multi_poll(m, nullptr, 0, timeoutMs, nullptr);
}

int TransferEngine::pollTimeoutMs(Clock::time_point now) const {
  if (active_ == 0 && waiting_.empty()) {
    const auto left = kIdleLinger - (now - idleSince_);
    return static_cast<int>(std::max<long long>(0, duration_cast<milliseconds>(left).count() + 1));
  }
  long long ms = kMaxPollMs;
  for (const EngineTransfer* t : cuts_) {
    ms = std::min<long long>(ms, duration_cast<milliseconds>(*t->cut - now).count() + 1);
  }
  if (limit_.count() > 0 && !waiting_.empty()) {
    const auto expires = waiting_.front()->handedOver + limit_;
    ms = std::min<long long>(ms, duration_cast<milliseconds>(expires - now).count() + 1);
  }
  return static_cast<int>(std::max<long long>(0, ms));
}

}  // namespace replybot
