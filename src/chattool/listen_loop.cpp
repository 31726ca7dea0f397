#include "chattool/listen_loop.h"

#include <signal.h>
#include <unistd.h>

#include <utility>

#include "chattool/line_reader.h"
#include "chattool/message_decoder.h"
#include "chattool/subprocess.h"

namespace replybot {

ListenLoop::ListenLoop(std::vector<std::string> listenerArgv, ChatHandler chatHandler,
                       ErrorHandler errorHandler, std::chrono::milliseconds minStartInterval)
    : listenerArgv_(std::move(listenerArgv)),
      chatHandler_(std::move(chatHandler)),
      errorHandler_(std::move(errorHandler)),
      minStartInterval_(minStartInterval) {}

ListenLoop::~ListenLoop() {
  stop();
}

// Runs `body` on a detached thread counted in tasks_. Thread creation can fail when the
// system is out of threads; the caller decides whether to try again.
template <typename F>
bool ListenLoop::startTask(F&& body) {
  {
    std::lock_guard lock(mu_);
    ++tasks_;
  }
  try {
    std::thread([this, body = std::forward<F>(body)]() mutable {
      try {
        body();
      } catch (...) {
        // A stray exception (allocation failure, a handler's own) ends this call only.
      }
      taskDone();
    }).detach();
    return true;
  } catch (...) {
    taskDone();
    return false;
  }
}

void ListenLoop::taskDone() {
  // Notify under the lock: once it is released, stop() may destroy this object.
  std::lock_guard lock(mu_);
  --tasks_;
  changed_.notify_all();
}

void ListenLoop::run() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    cycleThread_ = std::thread([this] { cycle(); });
  }
  while (auto entry = queues_.take()) {
    for (;;) {
      bool started;
      if (auto* message = std::get_if<ChatMessage>(&*entry)) {
        started =
            startTask([this, m = std::move(*message)]() mutable { chatHandler_(std::move(m)); });
      } else {
        started = startTask([this, e = std::get<Error>(std::move(*entry))]() mutable {
          errorHandler_(std::move(e));
        });
      }
      if (started) break;
      // Out of threads: hold this entry until some run ends. Meanwhile the queues fill and the
      // listener waits in its pipe, so nothing is lost.
      std::unique_lock lock(mu_);
      if (changed_.wait_for(lock, std::chrono::milliseconds(10), [&] { return stopping_; })) {
        return;
      }
    }
  }
}

void ListenLoop::cycle() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto startedAt = Clock::now();
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      auto child = spawnChild(listenerArgv_);
      if (child.ok()) {
        listenerPid_ = child->pid;
        const int fd = child->stdoutFd;
        lock.unlock();
        if (!startTask([this, fd] { readListener(fd); })) {
          close(fd);
          kill(child->pid, SIGKILL);
        }
        (void)waitChild(child->pid);  // how it ended is not reported
        lock.lock();
        listenerPid_ = -1;
      }
    }
    std::unique_lock lock(mu_);
    if (changed_.wait_until(lock, startedAt + minStartInterval_, [&] { return stopping_; })) {
      return;
    }
  }
}

void ListenLoop::readListener(int fd) {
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
  close(fd);
}

void ListenLoop::stop() {
  std::thread cycleThread;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    if (listenerPid_ > 0) kill(listenerPid_, SIGKILL);
    cycleThread = std::move(cycleThread_);
    changed_.notify_all();
  }
  queues_.close();
  if (cycleThread.joinable()) cycleThread.join();
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return tasks_ == 0; });
}

}  // namespace replybot
