/*
 * Samples one process from a background thread that lives exactly as long as the object. The
 * sampler folds each reading into the peaks under the mutex, which readers and window resets also
 * take, while the stop and kill flags are atomics.
 */
#include "e2e/process_watch.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "support/process_info.h"

namespace replybot::testing {

// The sampler is the last member declared, so the thread starts only once the mutex, peaks and
// flags it uses exist.
ProcessWatch::ProcessWatch(pid_t pid, long long ceilingKb)
    : pid_(pid), ceilingKb_(ceilingKb), sampler_([this] { run(); }) {}

ProcessWatch::~ProcessWatch() {
  stop_ = true;
  sampler_.join();
}

ProcessWatch::Peaks ProcessWatch::peaks() const {
  std::lock_guard lock(mu_);
  return peaks_;
}

void ProcessWatch::restartPeaks() {
  std::lock_guard lock(mu_);
  peaks_ = {};
}

void ProcessWatch::run() {
  while (!stop_) {
    const ProcStatus now = readStatus(pid_);
    const int threads = static_cast<int>(now.threads);
    const long long rss = now.rssAnonKb;
    {
      std::lock_guard lock(mu_);
      peaks_.threads = std::max(peaks_.threads, threads);
      peaks_.rssAnonKb = std::max(peaks_.rssAnonKb, rss);
    }
    // A ceiling of 0 turns the kill off, and the flag limits it to one signal.
    if (ceilingKb_ > 0 && rss > ceilingKb_ && !killed_) {
      killed_ = true;
      ::kill(-pid_, SIGKILL);
    }
    // Sampling interval: a process that grows at memory speed gains a few hundred MB between
    // samples at most.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string mib(long long kb) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(kb) / 1024.0);
  return buf;
}

}  // namespace replybot::testing
