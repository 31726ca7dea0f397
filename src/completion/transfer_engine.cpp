// The engine on its loop. Every entry point (a socket's event, curl's timer, the engine's own
// timer, the linger's end) does the same: hand curl what the host's
// protocol allows, let curl act (curl_multi_socket_action on the socket, or on its timers),
// let finished transfers go, and again while more may go; then arm the engine's own timers
// for what it waits for (the earliest cut, the oldest queued transfer's limit, the linger)
// and resume the Tasks whose transfers ended. curl tells which sockets to watch
// (CURLMOPT_SOCKETFUNCTION, through CurlSocketWatches) and when to act on its timers
// (CURLMOPT_TIMERFUNCTION, one loop Timer); nothing polls.
//
// A Task's hand-over only queues its transfer and arms the engine's own timer, which takes
// whatever the turn handed over at once. With no transfer left the multi handle lingers
// (kIdleLinger) so a burst that follows reuses its connections, then is closed with them: a multi
// handle's connections are otherwise only pruned when a new transfer looks for one, so after the
// last burst they would be kept for good, as many as the burst had in flight.
//
// A failing curl_multi_socket_action is not retried on the same handle: it fails the same way
// at once (a handle whose callback refused a socket is dead for good), and the loop would spin
// on it. Every transfer on it ends with the failure's text, the handle is dropped, and the
// queue goes on with a new one.
//
// curl must not be called from inside its own callbacks: those (sockets, timer, pre-request,
// a transfer's cutAt) only record; the engine acts once curl_multi_socket_action returned.
#include "completion/transfer_engine.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace replybot {

namespace {

// How many transfers curl may put on one HTTP/2 connection by its own count: the server's
// SETTINGS_MAX_CONCURRENT_STREAMS is what limits them (curl takes a connection at it for
// full); curl's default of 100 would open connections below a server's larger limit.
constexpr long kMaxStreamsPerConnection = 100000;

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
CURLMcode setMultiPointer(CURLM* m, CURLMoption o, void* v) {
  return curl_multi_setopt(m, o, v);
}
using SocketFunction = int (*)(CURL*, curl_socket_t, int, void*, void*);
using TimerFunction = int (*)(CURLM*, long, void*);
CURLMcode setSocketFunction(CURLM* m, SocketFunction f) {
  return curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, f);
}
CURLMcode setTimerFunction(CURLM* m, TimerFunction f) {
  return curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, f);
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

struct TransferEngine::OnLoop {
  OnLoop(EventLoop& loop, TransferEngine& e)
      : curlTimer(loop, [&e] { e.onCurlTimer(); }),
        ownTimer(loop, [&e] { e.onOwnTimer(); }),
        linger(loop, [&e] { e.onLingerOver(); }),
        sockets(loop, [&e](curl_socket_t s, int select) { e.onSocket(s, select); }) {}
  Timer curlTimer;  // CURLMOPT_TIMERFUNCTION's
  Timer ownTimer;   // the earliest cut or queue limit, or a Task's hand-over
  Timer linger;     // idle: the multi handle's end
  CurlSocketWatches sockets;
};

TransferEngine::TransferEngine(EventLoop& loop, bool https, std::chrono::milliseconds limit)
    : https_(https), limit_(limit), loop_(loop), onLoop_(std::make_unique<OnLoop>(loop, *this)) {}

TransferEngine::~TransferEngine() {
  retireMulti();
}

TransferEngine::TransferAwaiter::~TransferAwaiter() {
  if (t_.waiter) engine_.abandon(t_);
}

bool TransferEngine::TransferAwaiter::await_suspend(std::coroutine_handle<> h) {
  TransferEngine& e = engine_;
  EngineTransfer& t = t_;
  t.handedOver = Clock::now();
  t.done = false;
  try {
    e.finished_.reserve(e.awaited_ + 1);  // so that finish() cannot fail to note it
    e.waiting_.push_back(&t);
  } catch (const std::bad_alloc&) {
    t.engineFailure = "failed to start the HTTP client: out of memory";
    t.result = CURLE_FAILED_INIT;
    t.done = true;
    return false;
  }
  t.waiter = h;
  ++e.awaited_;
  // Taken by the engine's own timer, in this turn or the next, with whatever else the Task's
  // turn hands over; never from inside the await, where a transfer that ended at once would
  // resume the Task inside its own suspension.
  e.settle();
  return true;
}

void TransferEngine::abandon(EngineTransfer& t) {
  t.waiter = nullptr;
  --awaited_;
  if (t.done) {
    // Ended, its Task not resumed yet: resumeFinished() skips it.
    std::replace(finished_.begin(), finished_.end(), &t, static_cast<EngineTransfer*>(nullptr));
    return;
  }
  t.done = true;
  if (auto it = std::find(waiting_.begin(), waiting_.end(), &t); it != waiting_.end()) {
    waiting_.erase(it);
  } else if (t.added) {
    const CURLMcode rc = curl_multi_remove_handle(multi_.get(), t.easy);
    forgetAdded(t);
    if (t.cut) cuts_.erase(std::find(cuts_.begin(), cuts_.end(), &t));
    if (active_ == 0) idleSince_ = Clock::now();
    // Left on the handle, the easy handle would be used after its owner frees it: the handle
    // goes, and its cleanup takes the easy handle off.
    if (rc != CURLM_OK) failMulti("curl_multi_remove_handle", rc);
  }
  settle();
}

void TransferEngine::cutAt(EngineTransfer& t, Clock::time_point when) {
  if (!t.cut) cuts_.push_back(&t);  // reserved in add(), so this cannot throw
  t.cut = when;
}

void TransferEngine::injectMultiFailures(CURLMcode code, int times) {
  injectedCode_ = code;
  injectedLeft_ = times;
}

void TransferEngine::poke() {
  try {
    loop_.post([this] { onCurlTimer(); });
  } catch (const std::bad_alloc&) {
  }
}

// --- Entry points -----------------------------------------------------------------------------

void TransferEngine::onSocket(curl_socket_t s, int select) {
  act(s, select);
  settle();
  // Inside the watch of `s`: that one, if curl removed it, is freed by a later sweep.
  onLoop_->sockets.sweep(s);
  resumeFinished();
}

void TransferEngine::onCurlTimer() {
  act(CURL_SOCKET_TIMEOUT, 0);
  settle();
  onLoop_->sockets.sweep();
  resumeFinished();
}

void TransferEngine::onOwnTimer() {
  ownTimerAt_.reset();
  act(CURL_SOCKET_TIMEOUT, 0);
  settle();
  onLoop_->sockets.sweep();
  resumeFinished();
}

void TransferEngine::onLingerOver() {
  if (active_ != 0 || !waiting_.empty()) return;  // cancelled as it stopped being idle
  retireMulti();
  onLoop_->sockets.sweep();
}

int TransferEngine::socketCallback(CURL*, curl_socket_t s, int what, void* engine, void*) {
  auto& e = *static_cast<TransferEngine*>(engine);
  // Refused, the call in progress fails (CURLM_ABORTED_BY_CALLBACK) and the handle with it.
  return e.onLoop_->sockets.change(s, what).ok() ? 0 : -1;
}

int TransferEngine::timerCallback(CURLM*, long timeoutMs, void* engine) {
  Timer& t = static_cast<TransferEngine*>(engine)->onLoop_->curlTimer;
  if (timeoutMs < 0) {
    t.cancel();
  } else {
    t.armAfter(std::chrono::milliseconds(timeoutMs));
  }
  return 0;
}

// --- Driving curl -----------------------------------------------------------------------------

void TransferEngine::act(curl_socket_t s, int select) {
  for (;;) {
    if (!ensureMulti()) return;
    bool failed = false;
    do {
      const std::size_t added = admit(Clock::now());
      int running = 0;
      const CURLMcode rc = socketAction(s, select, &running);
      s = CURL_SOCKET_TIMEOUT;
      select = 0;
      if (rc != CURLM_OK) {
        failMulti("curl_multi_socket_action", rc);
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
    // What waits goes on with a new handle; what was on the failed one has ended.
    if (!failed || waiting_.empty()) return;
  }
}

bool TransferEngine::ensureMulti() {
  if (multi_) return true;
  if (waiting_.empty()) return false;
  if (active_ == 0) resetKnowledge();
  multi_ = makeMulti();
  keptConnections_ = kKeptConnections;
  if (multi_) return true;
  // curl_multi_init failed (out of memory): nothing can run until the next hand-over.
  while (!waiting_.empty()) {
    EngineTransfer* t = waiting_.front();
    waiting_.pop_front();
    t->engineFailure = "failed to start the HTTP client: out of memory";
    finish(*t, CURLE_FAILED_INIT);
  }
  return false;
}

void TransferEngine::retireMulti() {
  {
    // Moved out first: the socket and timer callbacks that its cleanup makes find no handle.
    MultiPtr retired = std::move(multi_);
  }
  onLoop_->sockets.removeAll();
  onLoop_->curlTimer.cancel();
}

void TransferEngine::settle() {
  std::optional<Clock::time_point> next;
  // A transfer that may go but has not (handed over outside act(), or one abandoned made
  // room): the engine's own timer takes it at once. After act() none is left so.
  if (!waiting_.empty() && mayAdd(0)) next = Clock::now();
  for (const EngineTransfer* t : cuts_) {
    if (!next || *t->cut < *next) next = *t->cut;
  }
  if (limit_.count() > 0 && !waiting_.empty()) {
    const Clock::time_point expires = waiting_.front()->handedOver + limit_;
    if (!next || expires < *next) next = expires;
  }
  if (next != ownTimerAt_) {
    ownTimerAt_ = next;
    if (next) {
      onLoop_->ownTimer.armAt(*next);
    } else {
      onLoop_->ownTimer.cancel();
    }
  }
  if (active_ != 0 || !waiting_.empty()) {
    onLoop_->linger.cancel();
    return;
  }
  if (multi_) {
    if (!onLoop_->linger.armed()) onLoop_->linger.armAt(idleSince_ + kIdleLinger);
    return;
  }
  onLoop_->linger.cancel();
  retireMulti();
}

void TransferEngine::resumeFinished() {
  // A resumed Task may abandon a transfer further on (nulled there) or await a new one (only
  // queued, so nothing is appended meanwhile).
  for (std::size_t i = 0; i < finished_.size(); ++i) {
    if (EngineTransfer* t = finished_[i]) {
      --awaited_;
      std::exchange(t->waiter, nullptr).resume();
    }
  }
  finished_.clear();
}

CURLMcode TransferEngine::socketAction(curl_socket_t s, int select, int* running) {
  for (int left = injectedLeft_.load(); left > 0;) {
    if (injectedLeft_.compare_exchange_weak(left, left - 1)) return injectedCode_.load();
  }
  return curl_multi_socket_action(multi_.get(), s, select, running);
}

TransferEngine::MultiPtr TransferEngine::makeMulti() {
  MultiPtr m(curl_multi_init());
  if (!m) return m;
  CURLM* h = m.get();
  if (setMulti(h, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) != CURLM_OK ||
      setMulti(h, CURLMOPT_MAXCONNECTS, kKeptConnections) != CURLM_OK ||
      setMulti(h, CURLMOPT_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection) != CURLM_OK ||
      setMulti(h, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnections) != CURLM_OK ||
      setSocketFunction(h, socketCallback) != CURLM_OK ||
      setMultiPointer(h, CURLMOPT_SOCKETDATA, this) != CURLM_OK ||
      setTimerFunction(h, timerCallback) != CURLM_OK ||
      setMultiPointer(h, CURLMOPT_TIMERDATA, this) != CURLM_OK) {
    m.reset();
  }
  return m;
}

void TransferEngine::resetKnowledge() {
  protocol_ = https_ ? Protocol::kUnknown : Protocol::kHttp1;
  http1Only_ = false;
  round_ = 1;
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
  t.result = result;
  t.done = true;
  // Every transfer on the engine is awaited (an abandoned one has left it).
  if (t.waiter) finished_.push_back(&t);  // reserved as it was awaited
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
  retireMulti();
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

}  // namespace replybot
