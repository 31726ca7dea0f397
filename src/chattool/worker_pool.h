// An elastic pool of worker threads that runs calls handed to it, each on a worker of its own.
//
// An idle worker takes a call at once; without one a new thread is started, so any number of
// calls run at once, up to `maxInFlight` when that is set. At the cap, or while the system
// refuses a thread, submit() holds the call and waits: the caller (the dispatch loop) then
// stops taking work, and the back-pressure reaches whoever feeds it. Workers that stay idle
// for `linger` end; their threads are joined (by a later submit, a leaving worker or close()),
// never detached, so none outlives the pool.
//
// When a burst is over and the last worker has stayed idle a settling moment after the others
// left (each leaving thread frees its own caches on the way out), `onIdle` runs on that worker:
// the owner gives memory back there. It also runs when a leaving worker leaves a single one
// behind, which may stay busy with a trickle of calls and never leave.
//
// A call that throws ends only itself: the worker catches it, reports one error through
// `onStray` naming what was thrown ("out of memory", a system error's own text, ...) and goes on.
// All members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/result.h"

namespace replybot {

// How long an idle pool worker waits for another call before it ends.
constexpr std::chrono::milliseconds kWorkerLinger{2000};
// How long the last worker waits, after the others left, before it calls `onIdle`.
constexpr std::chrono::milliseconds kIdleSettle{200};

struct WorkerPoolOptions {
  // Calls in flight (handed over and not finished) at most; 0 sets no cap.
  std::size_t maxInFlight = 0;
  std::chrono::milliseconds linger = kWorkerLinger;
  std::chrono::milliseconds settle = kIdleSettle;
  // Runs on a worker once a burst is over (see above); nullptr: nothing.
  std::function<void()> onIdle;
  // Gets one error for each exception that a call let out; nullptr: nothing.
  std::function<void(Error)> onStray;
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  ~WorkerPool();  // close()s

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `call` to a worker, waiting while `maxInFlight` calls are in flight or while no
  // thread can be started. The call stays whole until a worker really runs it. False once
  // close() has begun: the call is then dropped unrun (unless a worker took it just before).
  bool submit(std::function<void()> call);
  // Waits up to `timeout` until a submit() would not wait for a call in flight to end (or
  // close() has begun). True when so. For the one submitter, so that it can show it is alive
  // while the calls in flight are at the cap.
  bool waitForRoom(std::chrono::milliseconds timeout);
  // Waits up to `timeout` for a call in flight to end (or close() to begin); true when one did.
  bool waitForCallEnd(std::chrono::milliseconds timeout);
  // Whether close() has begun.
  bool closing() const;

  // Waits until no call is in flight, or close() has begun.
  void waitUntilIdle();

  // Drops the calls not yet taken, waits for those running, and joins every worker. Once it
  // has returned, no thread of the pool is left and onIdle/onStray are not called again.
  // Idempotent.
  void close();

  // Worker threads alive (running or idle); for tests.
  std::size_t workers() const;

 private:
  struct Worker {
    std::thread thread;  // empty while submit() is still starting it
  };
  using WorkerList = std::list<Worker>;

  void work(WorkerList::iterator self);
  void runCall(std::function<void()>& call) noexcept;
  // Moves the threads of ended_ out, to be joined outside mu_. Only ended workers are walked:
  // with a thousand alive, walking them all on every submit() was a tenth of the pool's CPU.
  std::vector<std::thread> takeEnded();

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable changed_;         // a call ended, a worker ended, or closing
  std::condition_variable workReady_;       // a call waits for an idle worker, or closing
  bool closing_ = false;                    // guarded by mu_
  std::deque<std::function<void()>> work_;  // handed over, not yet taken; guarded by mu_
  std::size_t inFlight_ = 0;                // handed over and not finished; guarded by mu_
  std::uint64_t callsEnded_ = 0;            // calls finished so far; guarded by mu_
  WorkerList workers_;                      // whose loop is not over; guarded by mu_
  WorkerList ended_;                        // whose loop is over, not joined; guarded by mu_
  std::size_t live_ = 0;                    // workers whose loop is not over; guarded by mu_
  std::size_t idle_ = 0;                    // of those, waiting for a call; guarded by mu_
  std::size_t starting_ = 0;                // threads submit() is starting; guarded by mu_
  bool settled_ = true;                     // onIdle ran since the last submit; guarded by mu_
};

}  // namespace replybot
