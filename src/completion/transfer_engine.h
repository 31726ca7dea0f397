// Runs the transfers of many runs on one libcurl multi handle, driven by an EventLoop through
// curl's socket interface, so that every transfer in flight to the host shares its
// connections: over HTTPS with HTTP/2 they are streams on few connections, and over HTTP/1.1
// the multi handle's connection cache serves a burst and keeps connections for the next one.
//
// The loop is given to the constructor and run by its owner. A run on the loop thread
// configures an easy handle and hands it over from a Task with `co_await engine.transfer(t)`.
// While the transfer runs the easy handle and everything its callbacks reach belong to the
// engine, and the callbacks run on the loop thread. Internal to the completion module.
//
// The engine decides when a transfer reaches curl. Handed-over transfers wait in the engine's
// own queue, each within its time limit, until the host's protocol allows another one:
//  - unknown (HTTPS before any connection is up): one transfer at a time, whose connection's
//    ALPN tells the protocol as soon as its handshake is done, whatever then ends the transfer;
//  - HTTP/1.1 (plain HTTP always): each transfer needs a connection of its own, so all go at
//    once, up to kMaxConnections;
//  - HTTP/2: a few at a time, and more only once all of those are on a connection. A
//    connection at the server's stream limit makes curl open another one for each transfer
//    that does not fit, so adding a whole burst at once would open one per transfer; added in
//    small rounds, the connections follow the server's stream limit instead.
// A transfer whose limit ends before it is on a connection says so (waitedForConnection)
// instead of curl's text for whatever stage its wait was in.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event_loop.h"
#include "common/result.h"
#include "completion/curl_socket_watches.h"

namespace replybot {

class TransferEngine;

// One transfer handed to the engine.
struct EngineTransfer {
  using Clock = std::chrono::steady_clock;

  explicit EngineTransfer(CURL* e) : easy(e) {}
  EngineTransfer(const EngineTransfer&) = delete;
  EngineTransfer& operator=(const EngineTransfer&) = delete;

  CURL* easy;
  // curl's result for the transfer; CURLE_OK also when the engine ended it at its cut time.
  CURLcode result = CURLE_OK;
  // Set through TransferEngine::cutAt: from then on the transfer ends at that time, as a
  // success, if it has not ended by itself.
  std::optional<Clock::time_point> cut;
  // Set when the time limit ended the transfer before it was ever on a connection: how long
  // it waited for one (in the engine's queue, in curl's, or connecting). result is then
  // CURLE_OPERATION_TIMEDOUT.
  std::optional<std::chrono::milliseconds> waitedForConnection;
  // How long it waited in the engine's queue before curl had it.
  std::chrono::milliseconds queued{0};
  // Set when the engine's multi handle (or its loop) failed under the transfer: why. result
  // is then CURLE_FAILED_INIT.
  std::string engineFailure;

  // Loop thread only.
  TransferEngine* engine = nullptr;
  Clock::time_point handedOver{};
  bool added = false;      // on the multi handle
  bool attached = false;   // on a connection, its request about to go (curl's pre-request point)
  bool overHttp2 = false;  // that connection agreed on h2
  int requeues = 0;
  EngineTransfer* prev = nullptr;  // the engine's list of transfers on its multi handle
  EngineTransfer* next = nullptr;
  std::coroutine_handle<> waiter;  // the Task awaiting it, if any
  bool done = false;
};

class TransferEngine {
 public:
  using Clock = EngineTransfer::Clock;

  // Connections the cache keeps: as a transfer ends with more open, curl closes the oldest
  // idle one. The cache grows with the transfers in flight at once (up to kMaxConnections),
  // so that over HTTP/1.1, where each needs a connection of its own, a burst keeps every
  // connection it opened and the next burst, or the rest of this one, reuses them instead of
  // opening one per call. It never shrinks while the multi handle lives: kIdleLinger bounds
  // how long what a burst opened stays.
  static constexpr long kKeptConnections = 4;
  // Connections to the host at once, and over HTTP/1.1 transfers in flight at once; the rest
  // wait in the engine's queue. What really bounds them is the daemon's cap on runs in flight
  // (from its task and descriptor limits); this only keeps a client without one from opening
  // connections past any descriptor limit it would meet.
  static constexpr long kMaxConnections = 4096;
  // Over HTTP/2: transfers on the multi handle at once (streams over all connections).
  static constexpr std::size_t kMaxMultiplexedInFlight = 8192;
  // Over HTTP/2: the largest round of transfers added while none is waiting for a connection.
  // It bounds the connections opened at once when a round meets full connections.
  static constexpr std::size_t kMaxRound = 16;
  // A transfer that an HTTP/2 connection dropped before any reply (the server's GOAWAY, as
  // when it closes after a number of requests) goes back to the queue this often at most,
  // within its time limit; curl has retried it on fresh connections by then.
  static constexpr int kMaxRequeues = 3;
  // Once no transfer is left, the multi handle (with its connections and its certificate
  // store) lives this long for the next burst, which then opens no connection, and ends so
  // the memory comes back. Shorter than the daemon's wait
  // before it trims the heap after a burst (kBurstLinger; main.cpp asserts it): what
  // the engine frees after that trim stays resident even when a trim follows (3 s and a trim
  // of its own kept 1.6 MB after 1,000 calls).
  static constexpr std::chrono::milliseconds kIdleLinger{1500};

  // On `loop`, which its owner runs and which outlives the engine. `https`: the host's
  // protocol is learned from its first connection (else HTTP/1.1). `limit` bounds each
  // transfer from its hand-over on; zero means none. Destroy the engine on the loop thread
  // (or before the loop first runs), once no transfer is in flight.
  TransferEngine(EventLoop& loop, bool https, std::chrono::milliseconds limit);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // On the loop thread, in a Task: `co_await engine.transfer(t)` runs `t` to its end; then
  // t.result holds curl's outcome. A Task destroyed while it waits takes `t` off the engine
  // (not from inside one of curl's callbacks).
  class TransferAwaiter {
   public:
    TransferAwaiter(TransferEngine& engine, EngineTransfer& t) : engine_(engine), t_(t) {}
    ~TransferAwaiter();
    TransferAwaiter(const TransferAwaiter&) = delete;
    TransferAwaiter& operator=(const TransferAwaiter&) = delete;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}

   private:
    TransferEngine& engine_;
    EngineTransfer& t_;
  };
  TransferAwaiter transfer(EngineTransfer& t) { return {*this, t}; }

  // From a callback of `t` only (so on the loop thread): end `t` at `when` unless it ends
  // by itself before. Ending it early closes its connection (HTTP/1.1) or its stream.
  void cutAt(EngineTransfer& t, Clock::time_point when);

  // For tests: the next `times` calls of curl_multi_socket_action fail with `code` as curl's
  // own would, without calling curl. Returns how many injected failures are still unused.
  void injectMultiFailures(CURLMcode code, int times);
  int injectedMultiFailuresLeft() const { return injectedLeft_.load(); }
  // For tests: the loop drives curl once, soon, as curl's timer would.
  void poke();

  // From curl's pre-request callback (loop thread).
  void onAttached(EngineTransfer& t);

 private:
  enum class Protocol { kUnknown, kHttp1, kMultiplexed };
  struct MultiDeleter {
    // Fails only for a handle that is not one, or from inside one of its callbacks: neither
    // can be here.
    void operator()(CURLM* m) const { (void)curl_multi_cleanup(m); }
  };
  using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
  struct OnLoop;  // what the engine keeps on its loop: its timers and socket watches

  // Loop thread: the entry points. Each ends with resumeFinished().
  void onSocket(curl_socket_t s, int curlEvents);
  void onCurlTimer();
  void onOwnTimer();
  void onLingerOver();
  // curl's CURLMOPT_SOCKETFUNCTION and CURLMOPT_TIMERFUNCTION.
  static int socketCallback(CURL*, curl_socket_t s, int what, void* engine, void*);
  static int timerCallback(CURLM*, long timeoutMs, void* engine);

  // Loop thread: hands curl what the protocol allows and lets curl act on `s` (or on its
  // timers), and again while more may go; ends what finished.
  void act(curl_socket_t s, int curlEvents);
  // Loop thread: the engine's own timers (cut, queue limit, linger) for its state now.
  void settle();
  void resumeFinished();
  bool ensureMulti();
  void retireMulti();
  void abandon(EngineTransfer& t);

  std::size_t admit(Clock::time_point now);
  bool mayAdd(std::size_t addedThisRound) const;
  void add(EngineTransfer& t, Clock::time_point now);
  // Loop thread: removes `t` from the multi handle when it is there and lets its waiter go.
  void finish(EngineTransfer& t, CURLcode result);
  void finishDone(Clock::time_point now);
  // Loop thread: the multi handle failed; every transfer on it ends with `why`, the handle
  // is dropped, and what still waits goes to the next one.
  void failMulti(const char* call, CURLMcode rc);
  // Loop thread: where no ALPN could be read, the version of a reply tells the protocol.
  void learnFromReply(CURL* easy);
  bool requeue(EngineTransfer& t, CURLcode result, Clock::time_point now);
  // What the engine counts of a transfer on the multi handle, undone once curl has let it go.
  void forgetAdded(EngineTransfer& t);
  void finishCut(Clock::time_point now);
  CURLMcode socketAction(curl_socket_t s, int curlEvents, int* running);
  MultiPtr makeMulti();
  void resetKnowledge();

  const bool https_;
  const std::chrono::milliseconds limit_;
  EventLoop& loop_;
  std::unique_ptr<OnLoop> onLoop_;

  std::atomic<int> injectedLeft_{0};
  std::atomic<CURLMcode> injectedCode_{CURLM_OK};

  // Loop thread only.
  MultiPtr multi_;
  std::deque<EngineTransfer*> waiting_;  // handed over, not yet added; oldest first
  std::size_t active_ = 0;               // on the multi handle
  std::size_t attaching_ = 0;            // on the multi handle, not yet on a connection
  Protocol protocol_ = Protocol::kUnknown;
  bool http1Only_ = false;  // an HTTP/2 server dropped transfers: ask for HTTP/1.1 until idle
  std::size_t round_ = 1;
  EngineTransfer* inFlight_ = nullptr;       // every transfer on the multi handle
  long keptConnections_ = kKeptConnections;  // the cache's size on this multi handle
  std::vector<EngineTransfer*> cuts_;
  std::vector<EngineTransfer*> finished_;        // awaited by Tasks, not yet resumed
  std::size_t awaited_ = 0;                      // transfers that Tasks await
  std::optional<Clock::time_point> ownTimerAt_;  // where the engine's own timer is armed
  Clock::time_point idleSince_{};
};

}  // namespace replybot
