// What the daemon tells the service manager while it runs (beside READY=1 and STOPPING=1):
//  - WATCHDOG=1, every half of the manager's watchdog timeout, but only while the event loop
//    shows it is alive (the listen stream's heartbeat, a loop timer every
//    LoopListenOptions::heartbeatInterval, idle or not). That loop is what every message passes
//    through: when it is stuck, no message is answered any more, the pings stop, and the
//    manager restarts the daemon. A stuck listener is not a stall of the daemon: the listen
//    cycle starts it again, and the status line says so.
//  - STATUS=, what it is doing, at most once a `statusInterval` and only when it changed:
//    "answering as <username>: N answered, N failed, N in flight", or, from a listener's failure
//    until one has run for `listenerSettle` (a client that fails at once is started again every
//    second, so it never gets there), "not listening since <time>: <why>; starting the listener
//    again every second".
//
// Threads: one of its own (start()), that sends; heartbeat(), the listener calls and the
// counts come from the loop thread. All state is guarded by mu_ or atomic.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/result.h"
#include "reply_pipeline.h"

namespace replybot {

class ServiceStatus {
 public:
  using Clock = std::chrono::steady_clock;
  using Send = std::function<void(std::string_view state)>;

  struct Options {
    std::string username;
    // The manager's watchdog timeout (WATCHDOG_USEC); zero sends no WATCHDOG=1.
    std::chrono::microseconds watchdogTimeout{0};
    // Pings stop once the last heartbeat is older than this.
    std::chrono::milliseconds heartbeatStale = std::chrono::seconds(2);
    bool statusLines = true;
    std::chrono::milliseconds statusInterval = std::chrono::seconds(1);
    std::chrono::milliseconds listenerSettle = std::chrono::seconds(2);
    Send send;
  };

  explicit ServiceStatus(Options options);
  ~ServiceStatus();  // stops and joins its thread
  ServiceStatus(const ServiceStatus&) = delete;
  ServiceStatus& operator=(const ServiceStatus&) = delete;

  // Starts the thread that sends; fails when no thread can be started.
  Status start();

  // The event loop is alive. Never blocks for long, never throws.
  void heartbeat() noexcept;
  // A listener started; one could not be started or failed soon after its start.
  void listenerStarted() noexcept;
  void listenerFailed(const Error& why) noexcept;
  // Where the pipeline counts its runs.
  ReplyCounts& counts() { return counts_; }

  // The status line for now ("" before any listener started or failed).
  std::string statusText();

 private:
  void loop();

  const Options options_;
  ReplyCounts counts_;
  std::atomic<Clock::rep> lastBeat_;  // Clock ticks since its epoch

  std::mutex mu_;
  std::condition_variable wake_;   // on stop
  bool stopping_ = false;          // guarded by mu_
  bool started_ = false;           // a listener started at least once; guarded by mu_
  Clock::time_point lastStart_;    // guarded by mu_
  bool down_ = false;              // guarded by mu_
  Clock::time_point lastFailure_;  // guarded by mu_
  time_t downSince_ = 0;           // wall clock; guarded by mu_
  std::string why_;                // the latest failure's text; guarded by mu_
  std::thread thread_;
};

// The text part of a STATUS= datagram for `text`: one line (systemd splits its datagrams at
// line feeds), control characters written as blanks, at most kMaxStatusBytes at a character's
// start.
inline constexpr std::size_t kMaxStatusBytes = 1024;
std::string statusLine(std::string_view text);

}  // namespace replybot
