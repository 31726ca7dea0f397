// One process the end-to-end benchmark measures, the daemon or the floor, with a stand-in
// folder of its own: the fast stand-in client (bench/fast_keybase.cpp) found first on its
// PATH, scripted through FakeKeybase's fixture files, fed through the folder's listen FIFO.
// The bench follows the folder's calls.log and notes when each send request is recorded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_process.h"
#include "support/fake_keybase_control.h"

namespace replybot::bench {

std::int64_t nowNs();
[[noreturn]] void die(const std::string& why);

// Follows a calls.log as it grows (inotify) and stamps each send line when it is seen.
class CallsWatcher {
 public:
  explicit CallsWatcher(const std::string& path);
  ~CallsWatcher();
  CallsWatcher(const CallsWatcher&) = delete;
  CallsWatcher& operator=(const CallsWatcher&) = delete;

  std::size_t sends() const;
  std::size_t reactions() const;
  // When the n-th send (1 = first) was seen, waiting for it up to `timeout`.
  std::optional<std::int64_t> waitForSend(std::size_t n, std::chrono::milliseconds timeout) const;
  // The first request of `method` for conversation c1 (the first message fed), as recorded.
  std::optional<std::string> firstRequest(const std::string& method) const;

 private:
  void run();

  int fileFd_ = -1, inotifyFd_ = -1, stopFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  std::vector<std::int64_t> sendTimes_;
  std::size_t reactions_ = 0;
  std::vector<std::string> firstConversation_;  // requests for c1
  std::thread thread_;
};

class Subject {
 public:
  enum class Kind { kBot, kFloor };

  // Starts `executable` with the stand-in folder, OPENAI_API_KEY and OPENAI_BASE_URL =
  // `baseUrl`, plus `extraEnv`; returns once its listener reads the feed.
  Subject(Kind kind, const std::string& executable, const std::string& baseUrl,
          std::vector<std::string> extraEnv = {});
  ~Subject();

  std::string name() const { return kind_ == Kind::kBot ? "bot" : "floor"; }
  pid_t pid() const { return process_->pid(); }
  const CallsWatcher& watcher() const { return *watcher_; }

  // Writes the listen lines of `n` new messages, each in a conversation of its own
  // ("c<id>"); returns when they are in the pipe.
  void feed(std::size_t n);
  std::size_t fed() const { return fed_; }

  // Until every message fed has had its send recorded and every child but the listener is
  // reaped: all runs have ended, whatever threads the process keeps.
  void waitQuiet() const;
  // When the n-th send was recorded; exits the bench if it never is.
  std::int64_t waitForSend(std::size_t n) const;
  // Lines the process wrote (the daemon writes only error lines).
  std::vector<std::string> output() const;

 private:
  Kind kind_;
  testing::FakeKeybase keybase_;
  std::unique_ptr<CallsWatcher> watcher_;
  std::unique_ptr<testing::ListenFeed> feed_;
  std::unique_ptr<testing::DaemonProcess> process_;
  std::uint64_t nextId_ = 0;
  std::size_t fed_ = 0;
};

}  // namespace replybot::bench
