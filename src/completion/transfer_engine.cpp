// The engine thread's loop: take what was handed over, let curl work, let finished callers go,
// then sleep in curl_multi_poll until a socket, a timer of curl's, a cut or a hand-over
// (curl_multi_wakeup) needs it. Callers take `mu_` only to hand over; the wake-up is sent
// under it, because the multi handle is replaced under it and must not be closed while a
// caller wakes it. One wake-up serves any number of hand-overs until the engine takes them.
//
// With no transfer left the multi handle lingers (kIdleLinger) so a burst that follows reuses
// its connections, then is closed with them and the thread ends; the next hand-over starts a
// new thread, which opens a new multi handle. A multi handle's connections are otherwise only
// pruned when a new transfer looks for one, so after the last burst they would be kept for
// good, as many as the burst had in flight.
#include "completion/transfer_engine.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace replybot {

namespace {

// How many transfers curl puts on one HTTP/2 connection. Past the server's own limit
// (SETTINGS_MAX_CONCURRENT_STREAMS, 128 in nginx) the HTTP/2 layer holds the extra requests
// back until streams end, on the same connection. Once a connection is full by this count,
// libcurl 7.88 opens a new one for every transfer that comes while the new one is still
// handshaking (PIPEWAIT waits only while it knows nothing of the server yet): at curl's
// default of 100, a burst on two busy CPUs opened hundreds of connections.
constexpr long kMaxStreamsPerConnection = 100000;
// The longest the engine sleeps while transfers are in flight; curl's own timers wake it
// sooner where it needs to.
constexpr int kMaxPollMs = 1000;

}  // namespace

TransferEngine::~TransferEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (multi_) curl_multi_wakeup(multi_.get());
  }
  if (thread_.joinable()) thread_.join();
}

Result<void> TransferEngine::perform(EngineTransfer& t) {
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
    // `incoming_` before it ends.
    if (!wakePending_ && multi_) {
      wakePending_ = true;
      curl_multi_wakeup(multi_.get());
    }
  }
  std::unique_lock done(t.doneMutex);
  t.doneCv.wait(done, [&t] { return t.done; });
  return {};
}

void TransferEngine::cutAt(EngineTransfer& t, Clock::time_point when) {
  if (!t.cut) cuts_.push_back(&t);  // reserved in admit(), so this cannot throw
  t.cut = when;
}

TransferEngine::MultiPtr TransferEngine::makeMulti() const {
  MultiPtr m(curl_multi_init());
  if (!m) return m;
  // These only shape how connections are used; a failure leaves curl's defaults.
  curl_multi_setopt(m.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(m.get(), CURLMOPT_MAXCONNECTS, kKeptConnections);
  curl_multi_setopt(m.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  if (capConnections_) {
    curl_multi_setopt(m.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMaxMultiplexedConnections);
  }
  return m;
}

void TransferEngine::run() {
  pthread_setname_np(pthread_self(), "completion");
  std::vector<EngineTransfer*> taken;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      while (incoming_.empty() && active_ == 0) {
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
      if (!taken.empty() && !multi_) {
        multi_ = makeMulti();
        keptConnections_ = kKeptConnections;
      }
    }
    admit(taken);
    CURLM* m = multi_.get();
    if (m == nullptr) continue;
    int running = 0;
    curl_multi_perform(m, &running);
    finishDone();
    const Clock::time_point now = Clock::now();
    finishCut(now);
    curl_multi_poll(m, nullptr, 0, pollTimeoutMs(now), nullptr);
  }
}

void TransferEngine::admit(std::vector<EngineTransfer*>& taken) {
  for (EngineTransfer* t : taken) {
    CURLMcode rc = CURLM_OUT_OF_MEMORY;
    try {
      cuts_.reserve(active_ + 1);
      if (multi_ && curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t) == CURLE_OK) {
        rc = curl_multi_add_handle(multi_.get(), t->easy);
      }
    } catch (const std::bad_alloc&) {
    }
    if (rc == CURLM_OK) {
      ++active_;
      // Sized before the burst's transfers end: one that ends with the cache over its size
      // closes its connection, and the next call opens a new one.
      const long inFlight = static_cast<long>(std::min<std::size_t>(active_, kMaxKeptConnections));
      if (inFlight > keptConnections_ &&
          curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, inFlight) == CURLM_OK) {
        keptConnections_ = inFlight;
      }
    } else {
      // Never added, so there is nothing to remove: the caller sees the HTTP layer's text.
      std::lock_guard done(t->doneMutex);
      t->result = CURLE_OUT_OF_MEMORY;
      t->done = true;
      t->doneCv.notify_one();
    }
  }
  taken.clear();
}

void TransferEngine::finish(EngineTransfer& t, CURLcode result) {
  curl_multi_remove_handle(multi_.get(), t.easy);
  if (t.cut) cuts_.erase(std::find(cuts_.begin(), cuts_.end(), &t));
  if (--active_ == 0) idleSince_ = Clock::now();
  // Notified under the lock: once `done` is seen the caller may destroy `t` at once.
  std::lock_guard done(t.doneMutex);
  t.result = result;
  t.done = true;
  t.doneCv.notify_one();
}

void TransferEngine::finishDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message does not outlive the removal of its handle.
    CURL* easy = msg->easy_handle;
    const CURLcode result = msg->data.result;
    void* t = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
    noteVersion(easy);
    finish(*static_cast<EngineTransfer*>(t), result);
  }
}

void TransferEngine::noteVersion(CURL* easy) {
  if (!capConnections_) return;
  long version = CURL_HTTP_VERSION_NONE;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
  if ((version == CURL_HTTP_VERSION_1_0 || version == CURL_HTTP_VERSION_1_1) &&
      curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, 0L) == CURLM_OK) {
    capConnections_ = false;
  }
}

void TransferEngine::finishCut(Clock::time_point now) {
  for (std::size_t i = 0; i < cuts_.size();) {
    if (*cuts_[i]->cut <= now) {
      finish(*cuts_[i], CURLE_OK);  // erases cuts_[i]
    } else {
      ++i;
    }
  }
}

int TransferEngine::pollTimeoutMs(Clock::time_point now) const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (active_ == 0) {
    const auto left = kIdleLinger - (now - idleSince_);
    return static_cast<int>(std::max<long long>(0, duration_cast<milliseconds>(left).count() + 1));
  }
  long long ms = kMaxPollMs;
  for (const EngineTransfer* t : cuts_) {
    ms = std::min<long long>(ms, duration_cast<milliseconds>(*t->cut - now).count() + 1);
  }
  return static_cast<int>(std::max<long long>(0, ms));
}

}  // namespace replybot
