// The listen stream: one listener child at a time, restarted whenever it ends, its output
// decoded by a reader thread, and a dispatch loop that hands every event to a handler on a
// thread of its own.
//
// Threads:
//  - the caller of run() runs the dispatch loop: it takes one entry at a time from the two
//    EventQueues and starts a detached thread per handler call, never waiting for it;
//  - one cycle thread starts the listener, waits for it to end, and starts it again: at once
//    when it ran at least `minStartInterval`, otherwise that long after its previous start,
//    so a missing or broken client never turns into a hot loop;
//  - one reader thread per listener reads its pipe to the end, puts messages and errors on
//    the queues (waiting while one is full), then closes the pipe and ends.
// They share the queues, the current listener's pid (guarded by mu_) and the task count.
// The daemon never stops the loop; stop() exists so that tests can tear one down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chattool/chat_message.h"
#include "chattool/event_queues.h"

namespace replybot {

constexpr std::size_t kQueueCapacity = 100;

class ListenLoop {
 public:
  ListenLoop(std::vector<std::string> listenerArgv, ChatHandler chatHandler,
             ErrorHandler errorHandler,
             std::chrono::milliseconds minStartInterval = std::chrono::seconds(1));
  ~ListenLoop();  // stop()s

  ListenLoop(const ListenLoop&) = delete;
  ListenLoop& operator=(const ListenLoop&) = delete;

  // Starts the listener cycle and runs the dispatch loop until stop(). Call once.
  void run();

  // Tears the loop down (tests only): kills the current listener, makes run() return, and
  // waits for the cycle, every reader and every handler thread to end.
  void stop();

 private:
  void cycle();
  void readListener(int fd);
  template <typename F>
  bool startTask(F&& body);
  void taskDone();

  const std::vector<std::string> listenerArgv_;
  const ChatHandler chatHandler_;
  const ErrorHandler errorHandler_;
  const std::chrono::milliseconds minStartInterval_;
  EventQueues queues_{kQueueCapacity};
  std::thread cycleThread_;

  std::mutex mu_;
  std::condition_variable changed_;  // signalled on stop and when a task ends
  bool stopping_ = false;            // guarded by mu_
  pid_t listenerPid_ = -1;           // guarded by mu_; -1 while no listener runs
  std::size_t tasks_ = 0;            // reader and handler threads alive; guarded by mu_
};

}  // namespace replybot
