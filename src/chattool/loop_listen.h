// The listen stream on the event loop (common/event_loop.h): one listener child at a time,
// restarted whenever it ends, each message it reads handed to a run of its own, every wait on
// the one loop thread, and no thread of its own.
//
// - The listener cycle: one `keybase chat api-listen` at a time, started through the registry
//   without a slot, its standard output read non-blocking as the loop reports it, split by
//   LineSplitter (line_reader.h) and decoded by ListenLineDecoder; its end
//   seen on its pidfd. It is started again at once when it ran at least `minStartInterval`,
//   otherwise that long after its previous start. A start that fails, or a listener that fails
//   within `healthyRun`, is reported once ("listen: <why>; starting it again every second");
//   the next report waits until a listener has run for `healthyRun`. What an ended listener
//   wrote is still read to its end, beside its successor's output.
// - The catch-up after every listener start, a step on the loop supplied by the caller. Live
//   messages wait for it (at most `catchUpHold`), then its messages go first. Its failures are
//   reported once until one succeeds; a listener started while it runs gets another one after.
// - Each message handed out once (RecentMessages), to the run starter, in the order taken; the
//   starter takes the message's post turn, so the order of its calls is the order of posts.
//   The runs' Tasks are owned here and destroyed when they return.
// - Admission: at most `maxRunsInFlight` runs, and none while `roomForRun` says no (asked
//   again when a run ends and every heartbeat). Messages wait meanwhile in a queue of
//   kQueueCapacity; while it is full the listeners' pipes are not read, so a flood backs up
//   into the listener rather than into memory.
// - The heartbeat: `onHeartbeat` from a loop timer every `heartbeatInterval`. A stuck loop
//   stops it, as a watchdog wants; a wait of the stream (at the cap, for room, for a hold) is
//   the loop turning, and beats on.
//
// Stopping: a flipped StopSwitch (from any thread: the flip is posted to the loop) drains. The
// listener is killed and not started again, what it wrote is read and handed out, a catch-up
// in progress is ended where it stands (destroyed, its children killed; the messages it had
// found stay unread at the service for the next start's catch-up), every run finishes, then
// the Task of run() returns. stop() (tests) tears down at once instead: runs destroyed where
// they stand, children killed and reaped, nothing left on the loop.
//
// Threads: everything here is called on the loop thread, every callback runs there, and the
// StopSwitch is the only way in from another thread.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chattool/catch_up.h"
#include "chattool/chat_message.h"
#include "chattool/line_reader.h"
#include "chattool/message_decoder.h"
#include "chattool/recent_messages.h"
#include "chattool/subprocess.h"
#include "common/event_loop.h"

namespace replybot {

// Messages read and not yet handed to a run, at most: beyond it the listeners' pipes wait.
constexpr std::size_t kQueueCapacity = 100;
// How long no run is in flight before a burst counts as over (LoopListenOptions::onIdle).
constexpr std::chrono::milliseconds kBurstLinger{2000};

// A one-way switch that another thread (a signal watcher) flips to ask a running stream to
// drain. Thread-safe; flipping twice is flipping once.
class StopSwitch {
 public:
  void flip();
  bool flipped() const;

 private:
  friend class LoopListen;
  // Runs `onFlip` on flip(), or at once when already flipped; nullptr unsubscribes. The
  // subscriber runs under the switch's lock, so that unsubscribing waits for a call in
  // progress: what it reaches may be gone once subscribe(nullptr) has returned.
  void subscribe(std::function<void()> onFlip);

  mutable std::mutex mu_;
  bool flipped_ = false;          // guarded by mu_
  std::function<void()> onFlip_;  // guarded by mu_
};

// A run for one message: started at once on the loop thread, the post turn taken inside it.
using RunStarter = std::function<Task(ChatMessage)>;
// A catch-up on the loop; an error counts as one failure of it.
using LoopCatchUp = std::function<ValueTask<CatchUpResult>()>;

struct LoopListenOptions {
  // Runs in flight at most; 0 sets no cap.
  std::size_t maxRunsInFlight = 0;
  // Called once a burst is over: no run in flight for `idleLinger` after the last one ended.
  // Where the owner gives memory back.
  std::function<void()> onIdle;
  std::chrono::milliseconds idleLinger = kBurstLinger;
  // Called once, right after the first listener has started.
  std::function<void()> onFirstListener;
  // Called each time a listener has started, and each time one could not be started or failed
  // within `healthyRun` (every time, not only when it is reported), with why.
  std::function<void()> onListenerStarted;
  std::function<void(const Error&)> onListenerFailed;
  std::function<void()> onHeartbeat;
  std::chrono::milliseconds heartbeatInterval = std::chrono::milliseconds(500);
  // Flipped: drain, and the run() Task returns.
  std::shared_ptr<StopSwitch> stop;
  std::chrono::milliseconds minStartInterval = std::chrono::seconds(1);
  // A listener that ran this long counts as healthy: its end is not a failure to report.
  std::chrono::milliseconds healthyRun = std::chrono::seconds(10);
  // Started after every listener start; it needs no stop flag of its own, since a drain or a
  // stop destroys it where it stands. Empty: no catch-up.
  LoopCatchUp catchUp;
  // How long live messages wait for a catch-up's messages to go first.
  std::chrono::milliseconds catchUpHold = std::chrono::seconds(5);
  // Whether the system's room for tasks holds another run (the children it will start).
  // Empty: always room.
  std::function<bool()> roomForRun;
};

class LoopListen {
 public:
  // The loop and `children` must outlive this object.
  LoopListen(EventLoop& loop, ChildRegistry& children, std::vector<std::string> listenerArgv,
             RunStarter startRun, ErrorHandler errorHandler, LoopListenOptions options = {});
  ~LoopListen();  // stop()s
  LoopListen(const LoopListen&) = delete;
  LoopListen& operator=(const LoopListen&) = delete;

  // Starts the listener cycle; returns once a drain has finished or stop() was called. Call
  // once, on the loop thread.
  Task run();

  // Tears everything down at once (tests): see above. Not from within a run or a callback.
  void stop();

  // For tests and checks: runs in flight, and messages waiting in the queue (catch-up
  // messages, bounded by the catch-up itself, not counted).
  std::size_t runsInFlight() const { return runs_.size(); }
  std::size_t queued() const { return live_.size(); }

 private:
  // One listener's standard output, read to its end; it may outlive its listener.
  struct Reader {
    Reader(EventLoop& loop, UniqueFd pipe, LoopListen* owner);
    UniqueFd fd;
    LineSplitter lines;
    IoWatch watch;  // active but while the queue is full
    bool ended = false;
  };
  // The run() Task's wait for the end.
  struct Finished {
    LoopListen& self;
    bool await_ready() const noexcept { return self.finished_; }
    void await_suspend(std::coroutine_handle<> h) noexcept { self.runWaiter_ = h; }
    void await_resume() const noexcept {}
    // A run() Task destroyed while it waits is not resumed.
    ~Finished() { self.runWaiter_ = nullptr; }
  };

  void startListener();
  void onListenerExit();
  void listenerFailed(const Error& why);
  // Reads and hands lines out until the queue is full, the pipe is empty for now, or the
  // bounded number of reads per wake-up is done.
  void pump(Reader& r);
  void handleLine(std::string_view line);
  void hold(EventLoop::Clock::time_point until);
  void releaseHold();
  void startCatchUp();
  Task catchUps();
  void drain();
  // Everything that may follow a change: runs started while admitted, paused readers woken,
  // the drain's end noticed. Not re-entered: a change during it makes it go round again.
  void settle();
  void dispatch();
  void startRun(ChatMessage message);
  void finish();
  bool ending() const { return draining_ || stopped_; }

  EventLoop& loop_;
  ChildRegistry& children_;
  const std::vector<std::string> listenerArgv_;
  const RunStarter startRun_;
  const ErrorHandler errorHandler_;
  const LoopListenOptions options_;
  ListenLineDecoder decoder_;  // one parser for every reader: they take turns on the loop
  RecentMessages recent_;

  // The listener.
  ChildProcess listener_;
  bool listening_ = false;
  EventLoop::Clock::time_point listenerStartedAt_{};
  UniqueFd listenerStderr_;
  StderrTail listenerTail_;
  IoWatch stderrWatch_;
  IoWatch exitWatch_;
  Timer restartTimer_;
  bool reportArmed_ = true;
  bool announced_ = false;
  std::list<Reader> readers_;

  // The queue, and the catch-up's messages ahead of it.
  std::deque<ChatMessage> live_;
  std::deque<ChatMessage> first_;
  bool held_ = false;
  Timer holdTimer_;

  // The catch-up.
  Task catchUp_;
  bool catchUpRunning_ = false;
  bool catchUpAgain_ = false;
  bool catchUpReportArmed_ = true;

  std::list<Task> runs_;
  Timer heartbeat_;
  Timer idleTimer_;

  bool started_ = false, draining_ = false, stopped_ = false, finished_ = false;
  bool settling_ = false, settleAgain_ = false;
  std::coroutine_handle<> runWaiter_;
  // Work posted from other threads holds this weakly: it does nothing once we are gone.
  std::shared_ptr<LoopListen*> alive_;
};

}  // namespace replybot
