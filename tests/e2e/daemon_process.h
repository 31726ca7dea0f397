// The built replybot executable as a child of the test, and what /proc says about it.
//
// The daemon is spawned in a process group of its own, so teardown can SIGKILL it together
// with every `keybase` child it still has (a held listener or a hanging request would
// otherwise outlive the test). Its stdout and stderr go to one pipe that a thread reads line
// by line: the daemon writes only log lines, so anything else there (a sanitizer report, a
// stray printf) is an unexpected line the tests see and fail on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/process_info.h"  // the /proc readers the tests use with it

namespace replybot::testing {

// CLOCK_MONOTONIC in milliseconds: the clock the stand-in client stamps its calls with.
long long monotonicMs();

class DaemonProcess {
 public:
  struct Line {
    std::string text;  // without the line feed
    long long ms = 0;  // monotonicMs() when the reader got it
  };

  // Spawns `executable` with exactly `environment` (entries "NAME=value"), every signal at
  // its default disposition and none blocked (what a service manager gives it, so that its
  // own SIGPIPE handling is what the tests see), stdin /dev/null, and only descriptors 0, 1, 2,
  // plus an inheritable copy of /dev/null at descriptor 3 when `strayDescriptor` (a descriptor the
  // daemon must not hand on to its children). Aborts the test binary if the spawn itself fails:
  // that is the machine, not the code under test.
  // With a `launcher`, runs `launcher..., executable` instead: a program that prepares the
  // process and then execs its last argument, so pid() is still the daemon's.
  DaemonProcess(const std::string& executable, const std::vector<std::string>& environment,
                bool strayDescriptor = false, const std::vector<std::string>& launcher = {});
  // kill(), if it has not run.
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Complete lines so far (a last line without a line feed is added once the output ends).
  std::vector<Line> lines() const;
  std::size_t lineCount() const;
  bool waitForLines(std::size_t n, std::chrono::milliseconds timeout) const;

  // The exit status (exit code, or 128 + signal) once the process has ended, or nothing if it
  // is still running after `timeout`. Reaps it.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);

  // SIGKILLs the process group, reaps the daemon, and waits for its output to end.
  void kill();

  // SIGTERM to the daemon alone, then kill() if it has not ended within `grace`: a normal
  // stop, under which a profiler attached to it can write its report. Once it has ended,
  // whatever is left of its process group is SIGKILLed. The exit status, or nothing if it
  // had to be killed.
  std::optional<int> terminate(std::chrono::milliseconds grace);

 private:
  void readOutput(int fd);
  // Polls until the daemon has ended and reaps it; false if it still runs after `timeout`.
  bool reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<int> status_;
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
  bool ended_ = false;
};

// The text of a log line, "YYYY/MM/DD HH:MM:SS KEYBASE: <text>", or nothing when the line does
// not have that shape.
std::optional<std::string> logText(std::string_view line);

// Broken-down time of a log line's stamp, for comparing against the clock.
struct Stamp {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
std::optional<Stamp> logStamp(std::string_view line);

}  // namespace replybot::testing
