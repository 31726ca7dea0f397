#include "chattool/loop_child.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <optional>
#include <utility>

#include "chattool/child_run.h"
#include "common/system_error.h"

namespace replybot {
namespace {

using Clock = std::chrono::steady_clock;

// What the run's watches and timers have reported since the run last looked. The run
// suspends on it until one of them reports.
struct Wake {
  bool output = false, errors = false, exited = false, timedOut = false, graceOver = false;
  std::coroutine_handle<> waiter;

  bool await_ready() const noexcept { return output || errors || exited || timedOut || graceOver; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiter = h; }
  void await_resume() const noexcept {}
  // Called by a watch or a timer of the run. The run may end in this call and take them all
  // with it, so it is the last thing their callbacks do.
  void set(bool& flag) {
    flag = true;
    if (waiter) std::exchange(waiter, nullptr).resume();
  }
};

// Reads per wake-up at most, of standard output (4 KiB each) and of standard error (1 KiB):
// a child that writes as fast as it is read still leaves the loop to the other runs. Either
// is a whole pipe's default capacity.
constexpr int kReadsPerWake = 16;
constexpr std::size_t kStderrReadsPerWake = 64;

// Reads what the non-blocking `fd` holds now into `out`; `ended` at its end. The buffer is on
// the loop thread's stack for this call only, not in every waiting run's frame; small on
// purpose, as runChild's is.
Status readOutput(int fd, RunOutput& out, bool& ended) {
  char buf[4096];
  for (int i = 0; i < kReadsPerWake; ++i) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      if (auto s = out.append({buf, static_cast<std::size_t>(got)}); !s) return s;
    } else if (got == 0) {
      ended = true;
      return {};
    } else if (errno == EAGAIN) {
      return {};
    } else if (errno != EINTR) {
      return systemError("read", errno);
    }
  }
  return {};
}

// One start of the child and its collection; `childFailed` tells a failure of the child's own
// end (an exit status, a signal) from the others. The arguments are the caller's, which awaits
// this in place.
ValueTask<std::string> runOnce(EventLoop& loop, ChildRegistry& registry,
                               const std::vector<std::string>& argv, const ChildLimits& limits,
                               Clock::time_point startBy, bool& childFailed) {
  auto spawned = co_await registry.spawnOnLoop(loop, argv,
                                               {.takeSlot = limits.takeSlot,
                                                .priority = limits.priority,
                                                .retryUntil = startBy,
                                                .nonBlockingOutput = true});
  if (!spawned.ok()) co_return spawned.error();
  // The frame's order is the order of the way out, in reverse: timers and watches off the
  // loop, then the budget share given back, the pipes closed, and last the child's owner,
  // which kills its group and reaps it unless that happened already.
  ChildProcess& child = *spawned;
  UniqueFd out(child.releaseStdout());
  UniqueFd err(child.releaseStderr());
  StderrTail tail;
  RunOutput output(limits);
  Wake wake;
  IoWatch outWatch(loop, [&](std::uint32_t) { wake.set(wake.output); });
  IoWatch errWatch(loop, [&](std::uint32_t) { wake.set(wake.errors); });
  IoWatch exitWatch(loop, [&](std::uint32_t) { wake.set(wake.exited); });
  Timer deadline(loop, [&] { wake.set(wake.timedOut); });
  Timer grace(loop, [&] { wake.set(wake.graceOver); });

  // The child's own time, from its start.
  if (limits.timeout.count() > 0) deadline.armAfter(limits.timeout);
  for (auto [watch, fd] : {std::pair{&outWatch, out.get()}, std::pair{&errWatch, err.get()},
                           std::pair{&exitWatch, child.pidFd()}}) {
    if (auto s = watch->start(fd, EPOLLIN); !s) co_return s.error();
  }

  // As runChild collects: until the child has exited and its output has ended, or the grace
  // after its exit is over (whoever still holds the pipe is not waited for), or a bound passed.
  Status passed;
  bool exited = false;
  for (;;) {
    if (std::exchange(wake.exited, false)) {
      exited = true;
      exitWatch.stop();  // readable from now on
      deadline.cancel();
      if (limits.exitGrace.count() > 0) {
        grace.armAfter(limits.exitGrace);
      } else {
        wake.graceOver = true;
      }
    }
    if (std::exchange(wake.errors, false) && !tail.readFrom(err.get(), kStderrReadsPerWake)) {
      errWatch.stop();
      err.reset();
    }
    if (std::exchange(wake.output, false)) {
      bool ended = false;
      passed = readOutput(out.get(), output, ended);
      if (!passed.ok()) break;
      if (ended) {
        outWatch.stop();
        out.reset();
      }
    }
    if (std::exchange(wake.timedOut, false) && !exited) {
      passed = timeLimitPassed(limits);
      break;
    }
    if (exited && (!out || wake.graceOver)) break;
    co_await wake;
  }
  outWatch.stop();
  errWatch.stop();
  exitWatch.stop();
  deadline.cancel();
  grace.cancel();

  if (!passed.ok()) {
    // Its end is waited for on the loop: a child killed ends soon, but not at once.
    child.kill();
    if (!exited) (void)co_await loop.readable(child.pidFd());
    (void)child.reapEnded(tail);
    co_return passed.error();
  }
  // What it wrote before its end; a grandchild's later words are not waited for.
  if (err) tail.readFrom(err.get(), kStderrReadsPerWake);
  const Status ended = child.reapEnded(tail);
  childFailed = !ended.ok();
  co_return output.finish(ended);
}

}  // namespace

ValueTask<std::string> runChildOnLoop(EventLoop& loop, ChildRegistry& registry,
                                      std::vector<std::string> argv, ChildLimits limits) {
  // As runChild starts: the wait for a slot and for room after a refusal is not part of the
  // child's own time.
  const Clock::time_point startBy = limits.startTimeout.count() > 0
                                        ? Clock::now() + limits.startTimeout
                                        : Clock::time_point::max();
  for (int again = 0;; ++again) {
    const std::uint64_t refusedBefore = limits.againAfterRefusals ? registry.taskRefusals() : 0;
    bool childFailed = false;
    Result<std::string> got = co_await runOnce(loop, registry, argv, limits, startBy, childFailed);
    if (!childFailed || !runAgainAfterRefusals(registry, limits, again, refusedBefore, startBy)) {
      co_return got;
    }
  }
}

}  // namespace replybot
