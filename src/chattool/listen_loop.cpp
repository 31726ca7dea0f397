#include "chattool/listen_loop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "chattool/line_reader.h"
#include "chattool/message_decoder.h"
#include "chattool/subprocess.h"

namespace replybot {
namespace {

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
  // The subscriber runs under the lock, so that unsubscribing waits for a call in progress:
  // the loop behind it may be gone once subscribe(nullptr) has returned.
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

ListenLoop::ListenLoop(ChildRegistry& children, std::vector<std::string> listenerArgv,
                       ChatHandler chatHandler, ErrorHandler errorHandler, ListenOptions options)
    : children_(children),
      listenerArgv_(std::move(listenerArgv)),
      chatHandler_(std::move(chatHandler)),
      errorHandler_(std::move(errorHandler)),
      options_(std::move(options)),
      pool_({.maxInFlight = options_.maxRunsInFlight,
             .onIdle = options_.onIdle,
             .onStray = errorHandler_}) {}

ListenLoop::~ListenLoop() {
  stop();
}

void ListenLoop::run() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    cycleThread_ = std::thread([this] { cycle(); });
  }
  if (options_.stop) options_.stop->subscribe([this] { drain(); });
  for (;;) {
    if (options_.onHeartbeat) {
      options_.onHeartbeat();
      while (!queues_.waitForEntry(options_.heartbeatInterval)) options_.onHeartbeat();
    }
    auto entry = queues_.take();
    if (!entry) break;
    const bool isMessage = std::holds_alternative<ChatMessage>(*entry);
    std::function<void()> call;
    if (auto* message = std::get_if<ChatMessage>(&*entry)) {
      if (!recent_.claim(message->conversationId, message->id, std::chrono::steady_clock::now())) {
        continue;
      }
      // Shared, because a std::function must be copyable; only the one call ever takes it.
      auto turn = std::make_shared<PostTurn>(postOrder_.take(message->conversationId));
      call = [this, m = std::move(*message), turn]() mutable {
        chatHandler_(std::move(m), std::move(*turn));
      };
    } else {
      call = [this, e = std::get<Error>(std::move(*entry))]() mutable {
        errorHandler_(std::move(e));
      };
    }
    // At the cap the loop waits for a call to end: still alive, so it goes on beating.
    if (options_.onHeartbeat) {
      while (!pool_.waitForRoom(options_.heartbeatInterval)) options_.onHeartbeat();
    }
    if (options_.roomForRun && isMessage) {
      // Each wait ends early when a call ends, which is when room usually comes back.
      while (!options_.roomForRun() && !pool_.closing()) {
        if (options_.onHeartbeat) options_.onHeartbeat();
        (void)pool_.waitForCallEnd(options_.heartbeatInterval);
      }
    }
    if (!pool_.submit(std::move(call))) break;
  }
  // The queues have run dry after a drain, or stop() closed them: let the calls finish.
  pool_.waitUntilIdle();
}

void ListenLoop::cycle() {
  bool reportArmed = true;
  bool announced = false;
  for (;;) {
    const auto startedAt = std::chrono::steady_clock::now();
    try {
      cycleOnce(reportArmed, announced);
    } catch (...) {
      // A stray exception (an allocation failure while spawning) ends this round only.
    }
    std::unique_lock lock(mu_);
    changed_.wait_until(lock, startedAt + options_.minStartInterval,
                        [&] { return stopping_ || draining_; });
    if (stopping_) return;
    if (draining_) {
      // What the last listener wrote is still being read, and a catch-up may still hand its
      // messages in: the queues end after both.
      changed_.wait(lock, [&] { return stopping_ || (readers_ == 0 && !catchUpRunning_); });
      queues_.finish();
      return;
    }
  }
}

void ListenLoop::cycleOnce(bool& reportArmed, bool& announced) {
  using Clock = std::chrono::steady_clock;
  const auto startedAt = Clock::now();
  std::optional<Error> failure;
  joinEndedReaders();
  {
    std::unique_lock lock(mu_);
    if (stopping_ || draining_) return;
    // Spawned under the lock, so that a stop or drain either sees the listener's pid or comes
    // before the spawn and prevents it.
    // Started by this thread, which waits for it: the listener dies with the thread.
    auto child = children_.spawn(listenerArgv_, {});
    if (!child.ok()) {
      failure = child.error();
    } else {
      listenerPid_ = child->pid();
      const int fd = child->releaseStdout();
      // Held from before the first line can be read, so that no live message is taken ahead
      // of this listener's catch-up (started below, once the reader runs).
      if (options_.catchUp) {
        queues_.holdMessages(std::chrono::steady_clock::now() + options_.catchUpHold);
      }
      try {
        // Listed under the lock, before the reader can look itself up at its end.
        readerThreads_.emplace_back([this, fd] { readListener(fd); });
        ++readers_;
      } catch (...) {
        close(fd);
        children_.kill(child->pid());
      }
      lock.unlock();
      if (!announced) {
        announced = true;
        if (options_.onFirstListener) options_.onFirstListener();
      }
      startCatchUp();
      if (options_.onListenerStarted) options_.onListenerStarted();
      const Status ended = child->wait();
      lock.lock();
      listenerPid_ = -1;
      if (stopping_ || draining_) return;  // we ended it
      if (Clock::now() - startedAt >= options_.healthyRun) {
        reportArmed = true;
      } else if (!ended.ok()) {
        failure = Error::wrap(joined(listenerArgv_) + ": ", ended.error());
      }
    }
  }
  if (failure && options_.onListenerFailed) options_.onListenerFailed(*failure);
  if (failure && reportArmed) {
    reportArmed = false;
    queues_.putError(Error("listen: " + failure->text() + "; starting it again every second"));
  }
}

void ListenLoop::readListener(int fd) {
  try {
    ListenLineDecoder decoder;
    static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);
    bool open = true;  // false once the queues were closed: drain the pipe, deliver nothing
    const Status read = readLines(
        fd,
        [&](std::string_view line) {
          if (!open) return;
          auto outcome = decoder.decode(line);
          if (auto* m = std::get_if<ChatMessage>(&outcome)) {
            open = queues_.putMessage(std::move(*m));
          } else if (auto* e = std::get_if<Error>(&outcome)) {
            open = queues_.putError(std::move(*e));
          }
        },
        [&] {
          if (open) {
            open = queues_.putError(Error("listen: skipped a line longer than " +
                                          std::to_string(kMaxLineBytes) + " bytes"));
          }
        });
    (void)read;  // a failed read ends this listener's stream like its end does
  } catch (...) {
    // An allocation failure ends this stream; the listener then sees its pipe closed.
  }
  close(fd);
  std::lock_guard lock(mu_);
  const auto self = std::find_if(readerThreads_.begin(), readerThreads_.end(), [](const auto& t) {
    return t.get_id() == std::this_thread::get_id();
  });
  // Moved without allocating: a node of one list spliced into the other.
  if (self != readerThreads_.end()) endedReaders_.splice(endedReaders_.end(), readerThreads_, self);
  --readers_;
  changed_.notify_all();
}

void ListenLoop::joinEndedReaders() {
  std::list<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(endedReaders_);
  }
  for (auto& t : ended) t.join();  // each has said it is done: this takes no time
}

void ListenLoop::drain() {
  std::lock_guard lock(mu_);
  if (draining_ || stopping_) return;
  draining_ = true;
  if (listenerPid_ > 0) children_.kill(listenerPid_);
  queues_.releaseMessages({});  // what was read is answered now, not after a catch-up
  changed_.notify_all();
}

void ListenLoop::startCatchUp() {
  if (!options_.catchUp) return;
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (endingLocked()) return;
    if (catchUpRunning_) {
      catchUpAgain_ = true;
      return;
    }
    catchUpRunning_ = true;
    finished = std::move(catchUpThread_);
  }
  if (finished.joinable()) finished.join();  // it has said it is done: this takes no time
  try {
    std::thread thread([this] { runCatchUps(); });
    std::lock_guard lock(mu_);
    catchUpThread_ = std::move(thread);
  } catch (...) {
    // No thread to be had: this start goes without a catch-up, as after a failed list.
    queues_.releaseMessages({});
    std::lock_guard lock(mu_);
    catchUpRunning_ = false;
    changed_.notify_all();
  }
}

void ListenLoop::runCatchUps() {
  const auto stopRequested = [this] {
    std::lock_guard lock(mu_);
    return endingLocked();
  };
  for (bool first = true;; first = false) {
    // The first one's hold began with its listener; a repeat is for a later listener, whose
    // messages then wait as well.
    if (!first) queues_.holdMessages(std::chrono::steady_clock::now() + options_.catchUpHold);
    CatchUpResult result;
    try {
      result = options_.catchUp(stopRequested);
    } catch (...) {
      result = {};
      result.failures.emplace_back("catch-up: out of memory");
    }
    if (stopRequested()) {
      // Left unread at the service, so the next start's catch-up answers them.
      result.messages.clear();
    }
    queues_.releaseMessages(std::move(result.messages));
    bool report = false;
    {
      std::lock_guard lock(mu_);
      report = catchUpReportArmed_;
      catchUpReportArmed_ = result.failures.empty();
    }
    if (report) {
      for (auto& failure : result.failures) queues_.putError(std::move(failure));
    }
    if (result.leftUnanswered > 0) {
      queues_.putError(Error("catch-up: " + std::to_string(result.leftUnanswered) +
                             " unread messages left unanswered: a catch-up answers the newest " +
                             std::to_string(kCatchUpMaxMessages)));
    }
    std::lock_guard lock(mu_);
    if (!catchUpAgain_ || endingLocked()) {
      catchUpRunning_ = false;
      catchUpAgain_ = false;
      changed_.notify_all();
      return;
    }
    catchUpAgain_ = false;
  }
}

void ListenLoop::stop() {
  // First, before taking mu_: the switch calls drain() under its own lock.
  if (options_.stop) options_.stop->subscribe(nullptr);
  std::thread cycleThread;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (listenerPid_ > 0) children_.kill(listenerPid_);
    cycleThread = std::move(cycleThread_);
    changed_.notify_all();
  }
  queues_.close();
  pool_.close();  // calls handed over but never taken are not run
  if (cycleThread.joinable()) cycleThread.join();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return readers_ == 0 && !catchUpRunning_; });
  std::thread catchUpThread = std::move(catchUpThread_);
  lock.unlock();
  if (catchUpThread.joinable()) catchUpThread.join();
  joinEndedReaders();
}

}  // namespace replybot
