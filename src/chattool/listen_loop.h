// The listen stream: one listener child at a time, restarted whenever it ends, its output
// decoded by a reader thread, and a dispatch loop that hands every event to a handler call on
// a task of its own.
//
// Threads:
//  - the caller of run() runs the dispatch loop: it takes one entry at a time from the two
//    EventQueues and hands it to the WorkerPool, never waiting for the call to finish, so any
//    number of calls run at once, up to `maxRunsInFlight` when that is set. At the cap, or
//    while no thread can be started, the loop holds the entry and waits: the queues then fill
//    and the listener waits in its pipe. A call that throws is reported on the error handler.
//  - one cycle thread starts the listener, waits for it to end, and starts it again: at once
//    when it ran at least `minStartInterval`, otherwise that long after its previous start,
//    so a missing or broken client never turns into a hot loop. A listener that cannot be
//    started, or fails within `healthyRun` of its start, is reported once on the error queue;
//    the next report waits until a listener has run for `healthyRun`.
//  - one reader thread per listener reads its pipe to the end, puts messages and errors on
//    the queues (waiting while one is full), then closes the pipe and ends. Every thread is
//    joined: an ended reader is joined by the cycle before its next start, or by stop().
//  - with `catchUp` set, one catch-up thread after each listener start (catch_up.h): it holds
//    the messages in the queues for up to `catchUpHold` while it lists and reads, then hands
//    its own messages in ahead of them. A listener started while a catch-up still runs gets
//    another one right after it.
// They share the queues and the state below, all guarded by mu_.
//
// Each message is handed out once (RecentMessages), whichever of the listen stream and a
// catch-up delivers it, and with the next PostTurn of its conversation, taken in the order the
// loop hands messages out.
//
// Stopping: a requested stop (StopSwitch) drains. The listener is killed and not started again,
// what it had written is still read and handed out, every call finishes, then run() returns.
// stop() (for tests) tears down at once instead: nothing more is handed out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chattool/catch_up.h"
#include "chattool/chat_message.h"
#include "chattool/event_queues.h"
#include "chattool/post_order.h"
#include "chattool/recent_messages.h"
#include "chattool/subprocess.h"
#include "chattool/worker_pool.h"

namespace replybot {

constexpr std::size_t kQueueCapacity = 100;

// A one-way switch that another thread (a signal watcher) flips to ask a running loop to
// drain. Thread-safe; flipping twice is flipping once.
class StopSwitch {
 public:
  void flip();
  bool flipped() const;

 private:
  friend class ListenLoop;
  friend class LoopListen;
  // Runs `onFlip` on flip(), or at once when already flipped; nullptr unsubscribes.
  void subscribe(std::function<void()> onFlip);

  mutable std::mutex mu_;
  bool flipped_ = false;          // guarded by mu_
  std::function<void()> onFlip_;  // guarded by mu_
};

struct ListenOptions {
  // Handler calls in flight at most; 0 sets no cap.
  std::size_t maxRunsInFlight = 0;
  // Called on a pool worker once a burst of calls is over (see WorkerPool): where the owner
  // gives memory back.
  std::function<void()> onIdle;
  // Called once, on the cycle thread, right after the first listener has started.
  std::function<void()> onFirstListener;
  // Called on the cycle thread each time a listener has started, and each time one could not
  // be started or failed within `healthyRun` (every time, not only when it is reported), with
  // why: "keybase chat api-listen: exit status 3".
  std::function<void()> onListenerStarted;
  std::function<void(const Error&)> onListenerFailed;
  // Called by the dispatch loop at least every `heartbeatInterval` while it takes entries,
  // waits for them, or waits at the cap for a call to end, and not while it is stuck: its
  // pulse, for a watchdog. (A call in flight is bounded by its own time limits.)
  std::function<void()> onHeartbeat;
  std::chrono::milliseconds heartbeatInterval = std::chrono::milliseconds(500);
  // Flipped: drain and return from run().
  std::shared_ptr<StopSwitch> stop;
  std::chrono::milliseconds minStartInterval = std::chrono::seconds(1);
  // A listener that ran this long counts as healthy: its end is not a failure to report.
  std::chrono::milliseconds healthyRun = std::chrono::seconds(10);
  // Run after every listener start, on a thread of its own; it should stop before its next
  // step once its argument says so. Empty: no catch-up.
  std::function<CatchUpResult(const std::function<bool()>& stopRequested)> catchUp;
  // How long live messages wait for a catch-up's messages to go first.
  std::chrono::milliseconds catchUpHold = std::chrono::seconds(5);
  // Whether the system's room for tasks holds another run (its thread and the child it will
  // start). While it says no, a message waits in its queue, not in a thread of its own that
  // would take the room its child needs; it is asked again as calls end and every
  // `heartbeatInterval`. Empty: always room.
  std::function<bool()> roomForRun;
};

class ListenLoop {
 public:
  // Listeners are started through `children`, which must outlive the loop.
  ListenLoop(ChildRegistry& children, std::vector<std::string> listenerArgv,
             ChatHandler chatHandler, ErrorHandler errorHandler, ListenOptions options = {});
  ~ListenLoop();  // stop()s

  ListenLoop(const ListenLoop&) = delete;
  ListenLoop& operator=(const ListenLoop&) = delete;

  // Starts the listener cycle and runs the dispatch loop until a drain has finished or stop()
  // was called. Call once.
  void run();

  // Tears the loop down (tests only): kills the current listener, makes run() return, and
  // waits for the cycle, every reader, every call and every worker to end.
  void stop();

 private:
  void cycle();
  void cycleOnce(bool& reportArmed, bool& announced);
  void readListener(int fd);
  void drain();
  void joinEndedReaders();
  // From the cycle thread, once a listener runs.
  void startCatchUp();
  void runCatchUps();
  bool endingLocked() const { return stopping_ || draining_; }

  ChildRegistry& children_;
  const std::vector<std::string> listenerArgv_;
  const ChatHandler chatHandler_;
  const ErrorHandler errorHandler_;
  const ListenOptions options_;
  EventQueues queues_{kQueueCapacity};
  RecentMessages recent_;  // the dispatch loop's alone
  PostOrder postOrder_;    // before pool_: outlives every call holding one of its turns
  WorkerPool pool_;
  std::thread cycleThread_;

  std::mutex mu_;
  std::condition_variable changed_;       // signalled on stop, drain, and when a reader ends
  bool stopping_ = false;                 // guarded by mu_
  bool draining_ = false;                 // guarded by mu_
  pid_t listenerPid_ = -1;                // guarded by mu_; -1 while no listener runs
  std::size_t readers_ = 0;               // reader threads alive; guarded by mu_
  std::list<std::thread> readerThreads_;  // still reading; guarded by mu_
  std::list<std::thread> endedReaders_;   // done, to be joined; guarded by mu_
  std::thread catchUpThread_;             // the latest catch-up thread; guarded by mu_
  bool catchUpRunning_ = false;           // guarded by mu_
  bool catchUpAgain_ = false;             // a listener started during the catch-up; guarded by mu_
  // Failures are reported once until a catch-up succeeds; guarded by mu_
  bool catchUpReportArmed_ = true;
};

}  // namespace replybot
