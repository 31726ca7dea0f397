#include "chattool/loop_listen.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace replybot {
namespace {

using Clock = EventLoop::Clock;

// Reads of a listener's pipe per wake-up at most (64 KiB each at most): a listener that writes
// as fast as it is read still leaves the loop to the runs.
constexpr int kReadsPerWake = 4;
// Of its standard error (1 KiB each), as a loop child's.
constexpr std::size_t kStderrReadsPerWake = 64;

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) {
    if (!text.empty()) text.push_back(' ');
    text.append(a);
  }
  return text;
}

}  // namespace

void StopSwitch::flip() {
  std::lock_guard lock(mu_);
  if (flipped_) return;
  flipped_ = true;
  if (onFlip_) onFlip_();
}

bool StopSwitch::flipped() const {
  std::lock_guard lock(mu_);
  return flipped_;
}

void StopSwitch::subscribe(std::function<void()> onFlip) {
  std::lock_guard lock(mu_);
  onFlip_ = std::move(onFlip);
  if (flipped_ && onFlip_) onFlip_();
}

LoopListen::LoopListen(EventLoop& loop, ChildRegistry& children,
                       std::vector<std::string> listenerArgv, RunStarter startRun,
                       ErrorHandler errorHandler, LoopListenOptions options)
    : loop_(loop),
      children_(children),
      listenerArgv_(std::move(listenerArgv)),
      startRun_(std::move(startRun)),
      errorHandler_(std::move(errorHandler)),
      options_(std::move(options)),
      stderrWatch_(loop,
                   [this](std::uint32_t) {
                     if (!listenerTail_.readFrom(listenerStderr_.get(), kStderrReadsPerWake)) {
                       stderrWatch_.stop();
                       listenerStderr_.reset();
                     }
                   }),
      exitWatch_(loop, [this](std::uint32_t) { onListenerExit(); }),
      restartTimer_(loop, [this] { startListener(); }),
      holdTimer_(loop,
                 [this] {
                   held_ = false;
                   settle();
                 }),
      heartbeat_(loop,
                 [this] {
                   if (options_.onHeartbeat) options_.onHeartbeat();
                   heartbeat_.armAfter(options_.heartbeatInterval);
                   // Room for a run may have come back without a run ending.
                   settle();
                 }),
      idleTimer_(loop,
                 [this] {
                   if (runs_.empty() && options_.onIdle) options_.onIdle();
                 }),
      alive_(std::make_shared<LoopListen*>(this)) {}

LoopListen::~LoopListen() {
  stop();
}

Task LoopListen::run() {
  if (!started_ && !stopped_) {
    started_ = true;
    if (options_.stop) {
      // Called on the flipping thread, under the switch's lock: only the post happens there.
      EventLoop* loop = &loop_;
      std::weak_ptr<LoopListen*> weak = alive_;
      options_.stop->subscribe([loop, weak] {
        loop->post([weak] {
          if (auto self = weak.lock()) (*self)->drain();
        });
      });
    }
    heartbeat_.armAfter(options_.heartbeatInterval);
    startListener();
    settle();
  }
  co_await Finished{*this};
}

// --- The listener cycle ----------------------------------------------------------------------

void LoopListen::startListener() {
  if (ending()) return;
  listenerStartedAt_ = Clock::now();
  // A start refused for want of room fails at once rather than waiting in spawn() on the loop
  // thread; the next start comes a start interval later like any failed one's.
  auto child = children_.spawn(listenerArgv_, {.takeSlot = false,
                                               .priority = ChildPriority::kBegin,
                                               .retryUntil = std::nullopt,
                                               .nonBlockingOutput = true});
  if (!child.ok()) {
    listenerFailed(child.error());
    restartTimer_.armAt(listenerStartedAt_ + options_.minStartInterval);
    return;
  }
  listener_ = std::move(child).value();
  listening_ = true;
  listenerTail_ = StderrTail();
  listenerStderr_.reset(listener_.releaseStderr());
  UniqueFd out(listener_.releaseStdout());
  Status watched = exitWatch_.start(listener_.pidFd(), EPOLLIN);
  if (watched.ok()) watched = stderrWatch_.start(listenerStderr_.get(), EPOLLIN);
  Reader* reader = nullptr;
  if (watched.ok()) {
    reader = &readers_.emplace_back(loop_, std::move(out), this);
    watched = reader->watch.start(reader->fd.get(), EPOLLIN);
  }
  if (!watched.ok()) {
    // Nothing of it could be heard: as good as a listener that failed at once.
    if (reader != nullptr) readers_.pop_back();
    exitWatch_.stop();
    stderrWatch_.stop();
    listenerStderr_.reset();
    listener_ = ChildProcess();  // killed and reaped
    listening_ = false;
    listenerFailed(watched.error());
    restartTimer_.armAt(listenerStartedAt_ + options_.minStartInterval);
    return;
  }
  // From before the first line can be read, so that no live message is taken ahead of this
  // listener's catch-up.
  if (options_.catchUp) hold(Clock::now() + options_.catchUpHold);
  if (!announced_) {
    announced_ = true;
    if (options_.onFirstListener) options_.onFirstListener();
  }
  startCatchUp();
  if (options_.onListenerStarted) options_.onListenerStarted();
}

void LoopListen::onListenerExit() {
  exitWatch_.stop();
  if (listenerStderr_) {
    // What it said before its end; a grandchild's later words are not waited for.
    (void)listenerTail_.readFrom(listenerStderr_.get(), kStderrReadsPerWake);
    stderrWatch_.stop();
    listenerStderr_.reset();
  }
  const Status ended = listener_.reapEnded(listenerTail_);
  listener_ = ChildProcess();
  listening_ = false;
  if (ending()) {  // we ended it
    settle();
    return;
  }
  if (Clock::now() - listenerStartedAt_ >= options_.healthyRun) {
    reportArmed_ = true;
  } else if (!ended.ok()) {
    listenerFailed(Error::wrap(joined(listenerArgv_) + ": ", ended.error()));
  }
  // A time already past (a listener that ran long) fires in the next turn.
  restartTimer_.armAt(listenerStartedAt_ + options_.minStartInterval);
}

void LoopListen::listenerFailed(const Error& why) {
  if (options_.onListenerFailed) options_.onListenerFailed(why);
  if (reportArmed_) {
    reportArmed_ = false;
    errorHandler_(Error("listen: " + why.text() + "; starting it again every second"));
  }
}

// --- Reading ---------------------------------------------------------------------------------

LoopListen::Reader::Reader(EventLoop& loop, UniqueFd pipe, LoopListen* owner)
    : fd(std::move(pipe)), watch(loop, [this, owner](std::uint32_t) {
        owner->pump(*this);
        // It may erase this reader, its watch and this very handler: the last thing here.
        owner->settle();
      }) {}

void LoopListen::pump(Reader& r) {
  static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);
  for (int reads = 0;;) {
    for (;;) {
      if (live_.size() >= kQueueCapacity) {
        // Back-pressure: unread, the pipe fills and the listener waits in its write.
        r.watch.stop();
        return;
      }
      const LineSplitter::Piece piece = r.lines.next();
      if (piece.kind == LineSplitter::Kind::kLine) {
        handleLine(piece.line);
      } else if (piece.kind == LineSplitter::Kind::kTooLong) {
        errorHandler_(Error("listen: skipped a line longer than " + std::to_string(kMaxLineBytes) +
                            " bytes"));
      } else if (piece.kind == LineSplitter::Kind::kEnd) {
        r.ended = true;
        r.watch.stop();
        r.fd.reset();
        return;
      } else {
        break;  // kNeedMore
      }
    }
    if (!r.watch.active()) {
      if (auto s = r.watch.start(r.fd.get(), EPOLLIN); !s.ok()) {
        // Unwatchable, it could never be read again: its stream ends here.
        errorHandler_(Error("listen: " + s.error().text()));
        r.lines.finish();
        continue;
      }
    }
    // Level-triggered: what is left is reported again in the next turn.
    if (reads++ == kReadsPerWake) return;
    const std::span<char> space = r.lines.space();
    const ssize_t n = read(r.fd.get(), space.data(), space.size());
    if (n > 0) {
      r.lines.commit(static_cast<std::size_t>(n));
    } else if (n == 0) {
      r.lines.finish();
    } else if (errno == EAGAIN) {
      return;
    } else if (errno != EINTR) {
      r.lines.finish();  // a failed read ends this listener's stream like its end does
    }
  }
}

void LoopListen::handleLine(std::string_view line) {
  auto outcome = decoder_.decode(line);
  if (auto* m = std::get_if<ChatMessage>(&outcome)) {
    live_.push_back(std::move(*m));
  } else if (auto* e = std::get_if<Error>(&outcome)) {
    errorHandler_(std::move(*e));
  }
}

// --- The catch-up ----------------------------------------------------------------------------

void LoopListen::hold(Clock::time_point until) {
  held_ = true;
  holdTimer_.armAt(until);
}

void LoopListen::releaseHold() {
  held_ = false;
  holdTimer_.cancel();
}

void LoopListen::startCatchUp() {
  if (!options_.catchUp || ending()) return;
  if (catchUpRunning_) {
    catchUpAgain_ = true;
    return;
  }
  catchUpRunning_ = true;
  catchUp_ = catchUps();  // runs until its first wait; the finished one before it goes
  catchUp_.onDone([this] {
    catchUpRunning_ = false;
    settle();
  });
}

Task LoopListen::catchUps() {
  for (bool first = true;; first = false) {
    // The first one's hold began with its listener; a repeat is for a later listener, whose
    // messages then wait as well.
    if (!first) hold(Clock::now() + options_.catchUpHold);
    Result<CatchUpResult> got = co_await options_.catchUp();
    CatchUpResult result;
    if (got.ok()) {
      result = std::move(got).value();
    } else {
      result.failures.push_back(got.error());
    }
    releaseHold();
    for (auto& m : result.messages) first_.push_back(std::move(m));
    const bool report = catchUpReportArmed_;
    catchUpReportArmed_ = result.failures.empty();
    if (report) {
      for (auto& failure : result.failures) errorHandler_(std::move(failure));
    }
    if (result.leftUnanswered > 0) {
      errorHandler_(Error("catch-up: " + std::to_string(result.leftUnanswered) +
                          " unread messages left unanswered: a catch-up answers the newest " +
                          std::to_string(kCatchUpMaxMessages)));
    }
    settle();
    if (!catchUpAgain_ || ending()) break;
    catchUpAgain_ = false;
  }
}

// --- Admission and runs ----------------------------------------------------------------------

void LoopListen::settle() {
  if (settling_) {
    settleAgain_ = true;
    return;
  }
  settling_ = true;
  while (!stopped_ && !finished_) {
    settleAgain_ = false;
    dispatch();
    bool pumped = false;
    for (auto& r : readers_) {
      if (!r.ended && !r.watch.active() && live_.size() < kQueueCapacity) {
        pump(r);
        pumped = true;
      }
    }
    readers_.remove_if([](const Reader& r) { return r.ended; });
    if (!pumped && !settleAgain_) break;
  }
  settling_ = false;
  if (draining_ && !finished_ && !listening_ && readers_.empty() && !catchUpRunning_ &&
      first_.empty() && live_.empty() && runs_.empty()) {
    finish();
  }
}

void LoopListen::dispatch() {
  for (;;) {
    if (options_.maxRunsInFlight > 0 && runs_.size() >= options_.maxRunsInFlight) return;
    std::deque<ChatMessage>* from = nullptr;
    if (!first_.empty()) {
      from = &first_;
    } else if (!held_ && !live_.empty()) {
      from = &live_;
    } else {
      return;
    }
    if (options_.roomForRun && !options_.roomForRun()) return;
    ChatMessage message = std::move(from->front());
    from->pop_front();
    if (!recent_.claim(message.conversationId, message.id, Clock::now())) continue;
    startRun(std::move(message));
  }
}

void LoopListen::startRun(ChatMessage message) {
  idleTimer_.cancel();
  const auto run = runs_.emplace(runs_.end());
  try {
    *run = startRun_(std::move(message));  // runs until its first wait, and may return there
    run->onDone([this, run] {
      runs_.erase(run);  // the run's frame with it, which is allowed here
      if (runs_.empty() && options_.onIdle) idleTimer_.armAfter(options_.idleLinger);
      settle();
    });
  } catch (...) {
    // An entry left behind would be a run that never ends: the drain would wait for it.
    runs_.erase(run);
    throw;
  }
}

// --- The end ---------------------------------------------------------------------------------

void LoopListen::drain() {
  if (!started_ || ending() || finished_) return;
  draining_ = true;
  restartTimer_.cancel();
  if (listening_) listener_.kill();  // its end comes through the pidfd, its output to its end
  releaseHold();                     // what was read is answered now, not after a catch-up
  if (catchUpRunning_) {
    // Ended where it stands: what it found stays unread at the service, for the next start.
    catchUp_.reset();
    catchUpRunning_ = false;
    catchUpAgain_ = false;
  }
  settle();
}

void LoopListen::finish() {
  if (finished_) return;
  finished_ = true;
  heartbeat_.cancel();
  idleTimer_.cancel();
  holdTimer_.cancel();
  restartTimer_.cancel();
  if (options_.stop) options_.stop->subscribe(nullptr);
  // Last: the caller's code runs when run() returns.
  if (auto waiter = std::exchange(runWaiter_, nullptr)) waiter.resume();
}

void LoopListen::stop() {
  if (stopped_) return;
  stopped_ = true;
  // First: a flip in progress on another thread is over once this returns.
  if (options_.stop) options_.stop->subscribe(nullptr);
  runs_.clear();  // destroyed where they stand, their children killed and reaped
  catchUp_.reset();
  catchUpRunning_ = false;
  readers_.clear();
  stderrWatch_.stop();
  exitWatch_.stop();
  listenerStderr_.reset();
  listener_ = ChildProcess();  // kills the listener's group and reaps it
  listening_ = false;
  live_.clear();
  first_.clear();
  finish();
}

}  // namespace replybot
