// What a running daemon holds over time: its threads and its private memory (RssAnon), sampled
// every few milliseconds on a thread of the test, with the peaks kept.
//
// With a ceiling, the watch also SIGKILLs the daemon's process group as soon as its private
// memory passes it: a daemon that keeps whatever it is sent would otherwise take the test
// machine with it long before its test could fail. A test sets the ceiling far above what it
// asserts, so the kill is a last resort that the assertions then report.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace replybot::testing {

class ProcessWatch {
 public:
  struct Peaks {
    int threads = 0;
    long long rssAnonKb = 0;
  };

  // Starts sampling `pid` (a process group leader, as DaemonProcess makes it).
  explicit ProcessWatch(pid_t pid, long long ceilingKb = 0);
  // Stops sampling.
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // The peaks since the start or the last restartPeaks().
  Peaks peaks() const;
  // Starts a new window: the next peaks() covers only what is sampled from now on.
  void restartPeaks();
  // True once the ceiling was passed and the process group killed.
  bool killedAtCeiling() const { return killed_; }

 private:
  void run();

  pid_t pid_;
  long long ceilingKb_;
  mutable std::mutex mu_;
  Peaks peaks_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> killed_{false};
  std::thread sampler_;
};

// Private memory in KiB as a figure for messages: "12.3 MiB".
std::string mib(long long kb);

}  // namespace replybot::testing
