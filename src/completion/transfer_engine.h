// Runs the transfers of many threads on one libcurl multi handle, driven by one thread of its
// own, so that every transfer in flight to a host shares that host's connections: over HTTPS
// with HTTP/2 they are streams on one connection, and over HTTP/1.1 the multi handle's
// connection cache serves a burst and keeps connections for the next one.
//
// A caller configures an easy handle, hands it over with perform() and waits; while it waits
// the easy handle and everything its callbacks reach belong to the engine thread, and the
// callbacks run there. Internal to the completion module.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"

namespace replybot {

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

  // Engine thread to caller.
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
};

class TransferEngine {
 public:
  using Clock = EngineTransfer::Clock;

  // Connections the cache keeps: as a transfer ends with more open, curl closes the oldest
  // idle one. The cache grows with the transfers in flight at once (up to
  // kMaxKeptConnections), so that over HTTP/1.1, where each needs a connection of its own, a
  // burst keeps every connection it opened and the next burst, or the rest of this one, reuses
  // them instead of opening one per call. It never shrinks while the multi handle lives:
  // kIdleLinger bounds how long what a burst opened stays.
  static constexpr long kKeptConnections = 4;
  static constexpr long kMaxKeptConnections = 4096;
  // Once no transfer is left, the multi handle (with its connections and its certificate
  // store) and the thread live this long for the next burst, which then opens no connection,
  // and end so the memory comes back. Shorter than the daemon's wait before it trims the heap
  // after a burst (its workers' linger): what the engine frees after that trim stays resident
  // even when a trim follows (3 s and a trim of its own kept 1.6 MB after 1,000 calls).
  static constexpr std::chrono::milliseconds kIdleLinger{1500};

  // Connections to a host while it may speak HTTP/2 (`multiplexed`, for HTTPS): libcurl 7.88
  // takes a connection at the server's stream limit for full, and opens a new connection for
  // every transfer that comes while the next one is still handshaking, hundreds in a burst on
  // busy CPUs. With this cap the rest wait in curl's queue, each within its own time limit,
  // until a stream ends. Lifted for good once a reply comes over HTTP/1.x, where each call
  // in flight needs a connection of its own.
  static constexpr long kMaxMultiplexedConnections = 16;

  explicit TransferEngine(bool multiplexed) : capConnections_(multiplexed) {}
  // Waits for the transfers in flight to end (each is bounded by its own time limit), then
  // for the thread.
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Runs `t` to its end on the engine thread (started when there is none) and returns when
  // it is over; then t.result holds curl's outcome. Fails only when the thread cannot start.
  // Safe from any number of threads at once.
  Result<void> perform(EngineTransfer& t);

  // From a callback of `t` only (so on the engine thread): end `t` at `when` unless it ends
  // by itself before. Ending it early closes its connection (HTTP/1.1) or its stream.
  void cutAt(EngineTransfer& t, Clock::time_point when);

 private:
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

  void run();
  // Engine thread: adds what was handed over, or ends it at once when the multi handle
  // cannot take it; grows the connection cache to the transfers in flight.
  void admit(std::vector<EngineTransfer*>& taken);
  // Engine thread: removes `t` from the multi handle and lets its caller go.
  void finish(EngineTransfer& t, CURLcode result);
  void finishDone();
  // Engine thread: learns from a finished transfer whether its host speaks HTTP/1.x.
  void noteVersion(CURL* easy);
  void finishCut(Clock::time_point now);
  int pollTimeoutMs(Clock::time_point now) const;
  MultiPtr makeMulti() const;

  std::mutex mu_;
  std::vector<EngineTransfer*> incoming_;  // guarded by mu_
  // Guarded by mu_; replaced only under mu_ so that callers can wake the engine's poll.
  MultiPtr multi_;
  bool wakePending_ = false;  // guarded by mu_: a wake-up is on its way
  bool stopping_ = false;     // guarded by mu_
  bool running_ = false;      // guarded by mu_: the thread has not yet decided to end
  std::thread thread_;        // started and joined under mu_, or by the destructor

  // Engine thread only.
  std::size_t active_ = 0;
  bool capConnections_;
  long keptConnections_ = kKeptConnections;  // the cache's size on this multi handle
  std::vector<EngineTransfer*> cuts_;
  Clock::time_point idleSince_{};
};

}  // namespace replybot
