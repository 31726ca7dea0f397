#include "chattool/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "chattool/child_run.h"
#include "chattool/child_spawn.h"
#include "common/system_error.h"

extern char** environ;

namespace replybot {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHiddenVariable = "OPENAI_API_KEY=";
// How long a start refused for want of tasks or memory waits at most before it tries again,
// when no child of the registry ends sooner.
constexpr std::chrono::milliseconds kRetryPause{50};

// "exit status N", "signal: killed", ... for a status from waitpid.
Status describeExit(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return Error("signal: " + signalName(WTERMSIG(status)));
  return Error("wait: unexpected status " + std::to_string(status));
}

// The bot's environment without the completion key. Read at each spawn, so that a change of
// PATH made before the spawn is seen; the strings themselves stay owned by `environ`.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).substr(0, kHiddenVariable.size()) != kHiddenVariable) {
      env.push_back(*e);
    }
  }
  env.push_back(nullptr);
  return env;
}

// Refusals that a child ending, or a moment, can cure.
bool waitingHelps(int err) {
  return err == EAGAIN || err == ENOMEM || err == EMFILE || err == ENFILE;
}

// A pipe whose ends are close-on-exec from birth; the read end non-blocking when asked.
int makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, bool nonBlockingRead) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  if (nonBlockingRead && fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return errno;
  return 0;
}

}  // namespace

// --- StderrTail ---

bool StderrTail::readFrom(int fd, std::size_t maxReads) {
  char buf[1024];
  for (std::size_t i = 0; i < maxReads; ++i) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got > 0) {
      bytes_.append(buf, static_cast<std::size_t>(got));
      if (bytes_.size() > 2 * kStderrTailBytes) {
        bytes_.erase(0, bytes_.size() - kStderrTailBytes);
      }
    } else if (got < 0 && errno == EAGAIN) {
      return true;
    } else if (got == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string StderrTail::line() const {
  std::string_view text = bytes_;
  if (text.size() > kStderrTailBytes) {
    text.remove_prefix(text.size() - kStderrTailBytes);
    // Not from the middle of a UTF-8 character.
    while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) {
      text.remove_prefix(1);
    }
  }
  std::string line;
  bool blank = false;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || b == ' ') {
      blank = true;
      continue;
    }
    if (blank && !line.empty()) line.push_back(' ');
    blank = false;
    line.push_back(c);
  }
  return line;
}

Error StderrTail::describe(const Error& exited) const {
  const std::string tail = line();
  if (tail.empty()) return exited;
  return Error(exited.text() + ": " + tail);
}

// --- What runChild and runChildOnLoop share ---

Status RunOutput::append(std::string_view bytes) {
  if (bytes.size() > limits_.maxOutputBytes - text_.size()) {
    return Error(std::string(limits_.name) + ": reply larger than " +
                 std::to_string(limits_.maxOutputBytes) + " bytes");
  }
  if (!share_.cover(text_.size() + bytes.size())) {
    return Error::wrap(std::string(limits_.name) + ": ", share_.exhausted());
  }
  text_.append(bytes);
  return {};
}

Result<std::string> RunOutput::finish(const Status& exited) {
  if (exited.ok()) return std::move(text_);
  if (limits_.nameExitFailures)
    return Error::wrap(std::string(limits_.name) + ": ", exited.error());
  return exited.error();
}

Error timeLimitPassed(const ChildLimits& limits) {
  const auto ms = limits.timeout.count();
  return Error(std::string(limits.name) + ": no reply within " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
}

// --- ChildProcess ---

ChildProcess::~ChildProcess() {
  release();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : registry_(other.registry_),
      pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::move(other.pidFd_)),
      stdoutFd_(std::move(other.stdoutFd_)),
      stderrFd_(std::move(other.stderrFd_)),
      slot_(std::exchange(other.slot_, false)),
      stderr_(std::move(other.stderr_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = other.registry_;
    pid_ = std::exchange(other.pid_, -1);
    pidFd_ = std::move(other.pidFd_);
    stdoutFd_ = std::move(other.stdoutFd_);
    stderrFd_ = std::move(other.stderrFd_);
    slot_ = std::exchange(other.slot_, false);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

int ChildProcess::releaseStdout() {
  return stdoutFd_.release();
}

int ChildProcess::releaseStderr() {
  return stderrFd_.release();
}

void ChildProcess::kill() noexcept {
  if (pid_ <= 0) return;
  // The group first: the child may have left something behind that holds its pipes.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void ChildProcess::release() noexcept {
  stdoutFd_.reset();
  stderrFd_.reset();
  if (pid_ > 0) {
    kill();
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    if (registry_ != nullptr) registry_->forget(pid_, slot_);
    slot_ = false;
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pidFd_.reset();
}

void ChildProcess::readStderr() {
  if (stderrFd_ && !stderr_.readFrom(stderrFd_.get())) stderrFd_.reset();
}

Status ChildProcess::wait() {
  if (pid_ <= 0) return Error("wait: no child");
  while (pidFd_) {
    pollfd fds[2] = {{pidFd_.get(), POLLIN, 0}, {stderrFd_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;  // the wait below still waits
    }
    if (fds[1].revents != 0) readStderr();
    if ((fds[0].revents & POLLIN) != 0) break;
  }
  readStderr();  // what it wrote before its end; a grandchild's later words are not waited for
  return reapEnded(stderr_);
}

Status ChildProcess::reapEnded(const StderrTail& tail) {
  if (pid_ <= 0) return Error("wait: no child");
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  // The child has ended and is a zombie, so its group id cannot have been reused: what it left
  // behind goes now.
  ::kill(-pid_, SIGKILL);
  // Forgotten while still a zombie, so that ChildRegistry::kill never signals a recycled pid.
  registry_->forget(pid_, slot_);
  slot_ = false;
  int status = 0;
  const pid_t pid = std::exchange(pid_, -1);
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait", errno);
  }
  pidFd_.reset();
  const Status exited = describeExit(status);
  if (exited.ok()) return exited;
  return tail.describe(exited.error());
}

Status ChildProcess::collect(const ChildLimits& limits, std::optional<Clock::time_point> deadline,
                             RunOutput& out) {
  bool exited = false;
  Clock::time_point graceEnd;
  // Small on purpose: every run in flight keeps the stack pages it has touched, and a reply
  // is a few KB. A large one takes more reads, not more memory.
  char buf[4096];
  // Until the child has exited and its pipe has ended, or the grace after its exit is over: a
  // child that closes its output and lingers is bounded as well as one that keeps writing.
  while (!exited || stdoutFd_) {
    const auto now = Clock::now();
    int waitMs = -1;
    if (exited) {
      // The reply is what the child wrote; whoever still holds the pipe is not waited for.
      if (now >= graceEnd) break;
      waitMs =
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(graceEnd - now).count());
    } else if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
      if (left.count() <= 0) return timeLimitPassed(limits);
      waitMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
    }
    pollfd fds[3] = {{stdoutFd_.get(), POLLIN, 0},
                     {stderrFd_.get(), POLLIN, 0},
                     {exited ? -1 : pidFd_.get(), POLLIN, 0}};
    if (poll(fds, 3, waitMs) < 0) {
      if (errno == EINTR) continue;
      return systemError("poll", errno);
    }
    if ((fds[2].revents & POLLIN) != 0) {
      exited = true;
      graceEnd = Clock::now() + limits.exitGrace;
    }
    if (fds[1].revents != 0) readStderr();
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t got = read(stdoutFd_.get(), buf, sizeof buf);
    if (got > 0) {
      if (auto s = out.append({buf, static_cast<std::size_t>(got)}); !s) return s;
    } else if (got == 0) {
      stdoutFd_.reset();
    } else if (errno != EINTR) {
      return systemError("read", errno);
    }
  }
  return {};
}

// --- ChildRegistry ---

// What a start needs, made before anything that must not throw: from the pipes on, nothing
// may throw before the child has its owner. The child itself sees only these arrays of
// pointers, ended by nullptr: between its clone and its exec it may not call into the C++
// library. `args` points into the caller's argv, which must outlive this.
struct ChildRegistry::Launch {
  explicit Launch(const std::vector<std::string>& argv)
      : program(argv.at(0)),
        env(childEnvironment()),
        candidates(programCandidates(program, std::getenv("PATH"))) {
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
      args.push_back(const_cast<char*>(a.c_str()));
      argBytes += a.size() + 1;
    }
    args.push_back(nullptr);
    paths.reserve(candidates.size() + 1);
    for (const auto& c : candidates) paths.push_back(const_cast<char*>(c.c_str()));
    paths.push_back(nullptr);
  }

  Error stopping() const { return Error("start " + program + ": stopping"); }
  Error failure(int err) const {
    Error failure = systemError("start " + program, err);
    if (err != E2BIG) return failure;
    return Error(failure.text() + " (arguments of " + std::to_string(argBytes) + " bytes)");
  }

  const std::string& program;
  std::vector<char*> args;
  std::size_t argBytes = 0;
  const std::vector<char*> env;
  const std::vector<std::string> candidates;
  std::vector<char*> paths;
};

// A start of spawnOnLoop, owned by its run and, while a spawn pool's thread makes it, by that
// thread too: a run destroyed meanwhile leaves the child it started to this owner, which kills
// and reaps it; a child the run took over (adopt) is no longer its.
struct ChildRegistry::LoopStart {
  explicit LoopStart(std::vector<std::string> a) : argv(std::move(a)), launch(argv) {}
  ~LoopStart() {
    if (started.pid > 0) {
      ::kill(-started.pid, SIGKILL);
      ::kill(started.pid, SIGKILL);
      siginfo_t info;
      while (waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
    if (started.pidFd >= 0) close(started.pidFd);
  }
  LoopStart(const LoopStart&) = delete;
  LoopStart& operator=(const LoopStart&) = delete;

  const std::vector<std::string> argv;
  const Launch launch;
  StartedProcess started;
  UniqueFd outRead, errRead;
};

// A slot taken for a start: given back on a failed start (or a run destroyed before it
// started); a started child takes it over.
struct ChildRegistry::SlotHold {
  ChildRegistry* registry;
  bool held = false;
  ~SlotHold() {
    if (!held) return;
    std::lock_guard lock(registry->mu_);
    registry->giveSlot();
  }
};

// A run in one of the queues for a slot. grantSlots() takes it out of its queue, sets
// `granted` and wakes it; killAll() wakes it in the queue, where the woken run takes itself out.
struct ChildRegistry::SlotWaiter {
  explicit SlotWaiter(ChildPriority p) : priority(static_cast<std::size_t>(p)) {}
  SlotWaiter(const SlotWaiter&) = delete;
  SlotWaiter& operator=(const SlotWaiter&) = delete;
  // With mu_ held.
  virtual void wake() = 0;

  const std::size_t priority;
  SlotWaiter* prev = nullptr;
  SlotWaiter* next = nullptr;
  bool queued = false;
  bool granted = false;

 protected:
  ~SlotWaiter() = default;
};

// spawn()'s waiter, on its own thread's stack.
struct ChildRegistry::ThreadWaiter final : SlotWaiter {
  using SlotWaiter::SlotWaiter;
  void wake() override { woken.notify_one(); }
  std::condition_variable woken;
};

// A suspended loop run, resumed in a later turn of its loop by post(). Shared with the posted
// work, which may run after the wait has ended another way (its time ran out, the run was
// destroyed): that work then finds no run to resume and does nothing. Each wait has one of its
// own, so a late wake never reaches a later wait.
struct ChildRegistry::LoopWake {
  explicit LoopWake(EventLoop& l) : loop(l) {}
  // Any thread, mu_ held or not.
  static void post(const std::shared_ptr<LoopWake>& w) {
    w->loop.post([w] { w->resume(); });
  }
  // Loop thread only, with no lock held.
  void resume() {
    if (auto h = std::exchange(run, nullptr)) h.resume();
  }

  EventLoop& loop;
  std::coroutine_handle<> run;  // while suspended; touched on the loop thread only
};

// `co_await` yields whether the run now holds a slot; false when `until` passed first, or at
// killAll(). Lives in the awaiting run's frame, where the queue points to it while it waits.
class ChildRegistry::LoopSlotWait final : SlotWaiter {
 public:
  LoopSlotWait(ChildRegistry& registry, EventLoop& loop, ChildPriority priority,
               std::optional<Clock::time_point> until)
      : SlotWaiter(priority),
        registry_(registry),
        until_(until),
        wake_(std::make_shared<LoopWake>(loop)),
        deadline_(loop, [this] { timedOut(); }) {}
  ~LoopSlotWait() {
    wake_->run = nullptr;
    std::lock_guard lock(registry_.mu_);
    if (queued) {
      registry_.dequeue(*this);
    } else if (granted && !taken_) {
      registry_.giveSlot();  // to the next in line
    }
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> run) {
    std::lock_guard lock(registry_.mu_);
    if (registry_.killingAll_) return false;
    if (registry_.trySlot(static_cast<ChildPriority>(priority))) {
      granted = true;
      return false;
    }
    registry_.enqueue(*this);
    wake_->run = run;
    // No timer for "as long as needed": a deadline at the end of time would overflow the
    // loop's wait.
    if (until_ && *until_ != Clock::time_point::max()) deadline_.armAt(*until_);
    return true;
  }
  bool await_resume() {
    deadline_.cancel();
    std::lock_guard lock(registry_.mu_);
    if (queued) registry_.dequeue(*this);  // woken by killAll()
    taken_ = granted;
    return granted;
  }

 private:
  void wake() override { LoopWake::post(wake_); }
  void timedOut() {
    {
      std::lock_guard lock(registry_.mu_);
      // Granted meanwhile: the slot is the run's, and the wake that says so is on its way.
      if (!queued) return;
      registry_.dequeue(*this);
    }
    wake_->resume();  // the run may end here, and this object with it
  }

  ChildRegistry& registry_;
  const std::optional<Clock::time_point> until_;
  const std::shared_ptr<LoopWake> wake_;
  Timer deadline_;
  bool taken_ = false;  // the run has the granted slot in hand
};

// The pause after a start refused with no other slot held: until `until`, or until a child
// is forgotten after the refusal (the count `seen` was taken at the refusal, so an end in
// between is not missed), or killAll().
class ChildRegistry::LoopPause {
 public:
  LoopPause(ChildRegistry& registry, EventLoop& loop, std::size_t seen, Clock::time_point until)
      : registry_(registry),
        seen_(seen),
        until_(until),
        wake_(std::make_shared<LoopWake>(loop)),
        timer_(loop, [this] {
          unwatch();
          wake_->resume();  // the run may end here, and this object with it
        }) {}
  LoopPause(const LoopPause&) = delete;
  LoopPause& operator=(const LoopPause&) = delete;
  ~LoopPause() {
    wake_->run = nullptr;
    unwatch();
  }

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> run) {
    std::lock_guard lock(registry_.mu_);
    if (registry_.ended_ != seen_ || registry_.killingAll_) return false;
    registry_.endWatchers_.push_back(wake_);
    wake_->run = run;
    timer_.armAt(until_);
    return true;
  }
  void await_resume() {
    timer_.cancel();
    unwatch();
  }

 private:
  void unwatch() {
    std::lock_guard lock(registry_.mu_);
    std::erase(registry_.endWatchers_, wake_);
  }

  ChildRegistry& registry_;
  const std::size_t seen_;
  const Clock::time_point until_;
  const std::shared_ptr<LoopWake> wake_;
  Timer timer_;
};

std::size_t ChildRegistry::slotBound(Clock::time_point now) {
  if (loweredBound_ == 0) return maxChildren_;
  if (now - loweredAt_ >= std::chrono::seconds(1)) {
    loweredAt_ = now;
    if (roomLocked()) ++loweredBound_;
    if (loweredBound_ >= maxChildren_) loweredBound_ = 0;
  }
  return loweredBound_ == 0 ? maxChildren_ : loweredBound_;
}

void ChildRegistry::lowerBound(Clock::time_point now) {
  if (maxChildren_ == 0) return;
  // The slots others hold now: their children give back their room as they end.
  loweredBound_ = std::max<std::size_t>(1, std::min(slotsTaken_, maxChildren_));
  loweredAt_ = now;
}

bool ChildRegistry::trySlot(ChildPriority priority) {
  const bool ahead = firstWaiter_[1] != nullptr ||
                     (priority == ChildPriority::kBegin && firstWaiter_[0] != nullptr);
  if (maxChildren_ != 0 && (ahead || slotsTaken_ >= slotBound(Clock::now()))) return false;
  ++slotsTaken_;
  return true;
}

void ChildRegistry::enqueue(SlotWaiter& w) {
  const std::size_t p = w.priority;
  w.prev = lastWaiter_[p];
  w.next = nullptr;
  (lastWaiter_[p] != nullptr ? lastWaiter_[p]->next : firstWaiter_[p]) = &w;
  lastWaiter_[p] = &w;
  w.queued = true;
  ++waiting_;
}

void ChildRegistry::dequeue(SlotWaiter& w) {
  const std::size_t p = w.priority;
  (w.prev != nullptr ? w.prev->next : firstWaiter_[p]) = w.next;
  (w.next != nullptr ? w.next->prev : lastWaiter_[p]) = w.prev;
  w.prev = w.next = nullptr;
  w.queued = false;
  --waiting_;
}

bool ChildRegistry::takeSlot(std::unique_lock<std::mutex>& lock, ChildPriority priority,
                             const std::optional<Clock::time_point>& until) {
  if (trySlot(priority)) return true;
  // In line behind the others of its priority, on this thread's stack: a slot that comes free
  // goes to the oldest waiter of the higher priority, so no run waits longer than its turn.
  ThreadWaiter me(priority);
  enqueue(me);
  const auto woken = [&] { return me.granted || killingAll_; };
  if (until) {
    me.woken.wait_until(lock, *until, woken);
  } else {
    me.woken.wait(lock, woken);
  }
  if (me.queued) dequeue(me);
  return me.granted;
}

void ChildRegistry::giveSlot() {
  --slotsTaken_;
  grantSlots();
}

void ChildRegistry::grantSlots() {
  if (killingAll_) return;
  // Under a bound that has grown back meanwhile, one slot given back may let in more than one.
  const std::size_t bound = slotBound(Clock::now());
  while (slotsTaken_ < bound) {
    SlotWaiter* w = firstWaiter_[firstWaiter_[1] != nullptr ? 1 : 0];
    if (w == nullptr) return;
    dequeue(*w);
    ++slotsTaken_;
    w->granted = true;
    w->wake();
  }
}

bool ChildRegistry::roomLocked() const {
  if (!roomForAnother_) return true;
  const Clock::time_point startedBy = Clock::now() - kStartingFor;
  const auto grown = std::find_if(startingSince_.begin(), startingSince_.end(),
                                  [&](Clock::time_point t) { return t > startedBy; });
  const auto count = grown - startingSince_.begin();
  startingSince_.erase(startingSince_.begin(), grown);
  startingPids_.erase(startingPids_.begin(), startingPids_.begin() + count);
  return roomForAnother_(startingPids_, unforked_);
}

bool ChildRegistry::roomForAnother() const {
  if (!roomForAnother_) return true;
  std::lock_guard lock(mu_);
  return roomLocked();
}

void ChildRegistry::forget(pid_t pid, bool slot) {
  std::lock_guard lock(mu_);
  live_.erase(pid);
  if (const auto at = std::find(startingPids_.begin(), startingPids_.end(), pid);
      at != startingPids_.end()) {
    startingSince_.erase(startingSince_.begin() + (at - startingPids_.begin()));
    startingPids_.erase(at);
  }
  if (slot) giveSlot();
  ++ended_;
  childEnded_.notify_all();
  for (const auto& w : endWatchers_) LoopWake::post(w);
  endWatchers_.clear();
}

int ChildRegistry::startOnce(const Launch& launch, bool holdsSlot, bool nonBlockingOutput,
                             StartedProcess& started, UniqueFd& outRead, UniqueFd& errRead) {
  UniqueFd outWrite, errWrite;
  int err = 0;
  if (roomForAnother_) {
    // Checked and counted in one step: starts side by side on several threads each see the
    // others as they check.
    std::lock_guard lock(mu_);
    // Without room for the child's own threads it would start, fail and give its room to the
    // next that fails the same way: wait as for a refusal.
    if (holdsSlot && !roomLocked()) return EAGAIN;
    try {
      // Room for every start now on its way, this one's included: once the child is forked
      // nothing may throw until it has its owner, and that includes its entry below.
      const std::size_t entries = startingPids_.size() + unforked_ + 1;
      startingPids_.reserve(entries);
      startingSince_.reserve(entries);
    } catch (const std::bad_alloc&) {
      return ENOMEM;
    }
    ++unforked_;
  }
  err = makePipe(outRead, outWrite, nonBlockingOutput);
  if (err == 0) err = makePipe(errRead, errWrite, true);
  if (err == 0) {
    err = startProcess(launch.args.data(), launch.env.data(), launch.paths.data(), outWrite.get(),
                       errWrite.get(), started);
  }
  if (roomForAnother_) {
    std::lock_guard lock(mu_);
    --unforked_;
    if (err == 0) {
      // Before its owner has it: a start abandoned now is killed and reaped without a
      // forget(), and its entry goes once kStartingFor is over.
      startingPids_.push_back(started.pid);
      startingSince_.push_back(Clock::now());
    }
  }
  if (err != 0) {
    outRead.reset();
    errRead.reset();
  }
  return err;
}

bool ChildRegistry::handBackAfterRefusal(bool holdsSlot) {
  // The bound comes down to the slots held by others, and a run with a slot gives it back and
  // waits for its turn, which comes when one of theirs ends. With no other slot held there is
  // nothing to wait for: it keeps its slot, pauses, and tries again (handing the slot round
  // would only make the waiters spin).
  if (!holdsSlot || maxChildren_ == 0) return false;
  --slotsTaken_;
  lowerBound(Clock::now());
  if (slotsTaken_ > 0) {
    grantSlots();
    return true;
  }
  ++slotsTaken_;
  return false;
}

Error ChildRegistry::slotWaitFailed(const Launch& launch, int refused) const {
  if (killingAll_) return launch.stopping();
  // Waiting again after a refusal: the want of room is what ended it.
  if (refused != 0) return systemError("start " + launch.program, refused);
  return Error("start " + launch.program + ": no free slot in time (at most " +
               std::to_string(maxChildren_) + " children at once)");
}

Result<ChildProcess> ChildRegistry::adopt(StartedProcess& started, UniqueFd& outRead,
                                          UniqueFd& errRead, SlotHold& hold) {
  const bool slot = std::exchange(hold.held, false);
  ChildProcess child(this, started.pid, UniqueFd(started.pidFd), std::move(outRead),
                     std::move(errRead), slot);
  {
    // Should the insert throw, the child's owner kills and reaps it on the way out.
    std::lock_guard lock(mu_);
    live_.insert(child.pid());
    // Started while killAll() went through the set: this one is killed here.
    if (killingAll_) {
      ::kill(-child.pid(), SIGKILL);
      ::kill(child.pid(), SIGKILL);
    }
  }
  return child;
}

Result<ChildProcess> ChildRegistry::spawn(const std::vector<std::string>& argv,
                                          const SpawnOptions& options) {
  const Launch launch(argv);
  SlotHold hold{this};
  StartedProcess started;
  UniqueFd outRead, errRead;
  int refused = 0;  // the errno of the latest start refused for want of room
  for (;;) {
    if (options.takeSlot && !hold.held) {
      std::unique_lock lock(mu_);
      if (killingAll_) return launch.stopping();
      if (!takeSlot(lock, options.priority, options.retryUntil)) {
        return slotWaitFailed(launch, refused);
      }
      hold.held = true;
    } else if (std::lock_guard lock(mu_); killingAll_) {
      return launch.stopping();
    }
    const int err =
        startOnce(launch, hold.held, options.nonBlockingOutput, started, outRead, errRead);
    if (err == 0) break;
    if (!waitingHelps(err) || !options.retryUntil || Clock::now() >= *options.retryUntil) {
      return launch.failure(err);
    }
    refused = err;
    std::unique_lock lock(mu_);
    if (handBackAfterRefusal(hold.held)) {
      hold.held = false;
      continue;
    }
    const std::size_t seen = ended_;
    childEnded_.wait_until(lock, std::min(Clock::now() + kRetryPause, *options.retryUntil),
                           [&] { return ended_ != seen || killingAll_; });
    if (killingAll_) return launch.stopping();
  }
  return adopt(started, outRead, errRead, hold);
}

ValueTask<ChildProcess> ChildRegistry::spawnOnLoop(EventLoop& loop, std::vector<std::string> argv,
                                                   SpawnOptions options) {
  // spawn()'s steps, each wait a suspension of the run instead of a blocked thread.
  std::shared_ptr<LoopStart> start;
  try {
    start = std::make_shared<LoopStart>(std::move(argv));
  } catch (const std::bad_alloc&) {
    co_return Error("start: out of memory");
  }
  const Launch& launch = start->launch;
  SlotHold hold{this};
  int refused = 0;
  const auto stopping = [this] {
    std::lock_guard lock(mu_);
    return killingAll_;
  };
  for (;;) {
    if (options.takeSlot && !hold.held) {
      if (stopping()) co_return launch.stopping();
      if (!co_await LoopSlotWait(*this, loop, options.priority, options.retryUntil)) {
        std::lock_guard lock(mu_);
        co_return slotWaitFailed(launch, refused);
      }
      hold.held = true;
    } else if (stopping()) {
      co_return launch.stopping();
    }
    int err = 0;
    if (spawnPool_ != nullptr) {
      const bool holdsSlot = hold.held;
      const bool nonBlocking = options.nonBlockingOutput;
      // Named, then moved in: g++ 12 may destroy a temporary argument of a coroutine call
      // awaited in place twice.
      auto step = [this, start, holdsSlot, nonBlocking] {
        return Result<int>(startOnce(start->launch, holdsSlot, nonBlocking, start->started,
                                     start->outRead, start->errRead));
      };
      auto made = co_await spawnPool_->run<int>(loop, std::move(step));
      err = made.ok() ? made.value() : ENOMEM;
    } else {
      err = startOnce(launch, hold.held, options.nonBlockingOutput, start->started, start->outRead,
                      start->errRead);
    }
    if (err == 0) break;
    if (!waitingHelps(err) || !options.retryUntil || Clock::now() >= *options.retryUntil) {
      co_return launch.failure(err);
    }
    refused = err;
    std::size_t seen = 0;
    {
      std::lock_guard lock(mu_);
      if (handBackAfterRefusal(hold.held)) {
        hold.held = false;
        continue;
      }
      seen = ended_;
    }
    co_await LoopPause(*this, loop, seen,
                       std::min(Clock::now() + kRetryPause, *options.retryUntil));
    if (stopping()) co_return launch.stopping();
  }
  StartedProcess started = std::exchange(start->started, StartedProcess{});
  co_return adopt(started, start->outRead, start->errRead, hold);
}

void ChildRegistry::kill(pid_t pid) {
  std::lock_guard lock(mu_);
  if (pid > 0 && live_.count(pid) != 0) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

void ChildRegistry::killAll() {
  std::lock_guard lock(mu_);
  killingAll_ = true;
  for (pid_t pid : live_) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  for (SlotWaiter* first : firstWaiter_) {
    for (SlotWaiter* w = first; w != nullptr; w = w->next) w->wake();
  }
  childEnded_.notify_all();
  for (const auto& w : endWatchers_) LoopWake::post(w);
  endWatchers_.clear();
}

std::size_t ChildRegistry::liveCount() const {
  std::lock_guard lock(mu_);
  return live_.size();
}

std::size_t ChildRegistry::waitingCount() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// --- Runs ---

Result<std::string> runChild(ChildRegistry& registry, const std::vector<std::string>& argv,
                             const ChildLimits& limits) {
  const Clock::time_point startBy = limits.startTimeout.count() > 0
                                        ? Clock::now() + limits.startTimeout
                                        : Clock::time_point::max();
  for (int again = 0;; ++again) {
    const std::uint64_t refusedBefore = limits.againAfterRefusals ? registry.taskRefusals() : 0;
    auto child = registry.spawn(argv, {.takeSlot = limits.takeSlot,
                                       .priority = limits.priority,
                                       .retryUntil = startBy,
                                       .nonBlockingOutput = false});
    if (!child.ok()) return child.error();
    // The child's own time, from its start.
    std::optional<Clock::time_point> deadline;
    if (limits.timeout.count() > 0) deadline = Clock::now() + limits.timeout;
    RunOutput out(limits);
    // On a passed bound, and on an exception, the child's owner kills and reaps it.
    const Status collected = child->collect(limits, deadline, out);
    if (!collected.ok()) return collected.error();
    const Status exited = child->wait();
    if (exited.ok() || !runAgainAfterRefusals(registry, limits, again, refusedBefore, startBy)) {
      return out.finish(exited);
    }
  }
}

bool runAgainAfterRefusals(const ChildRegistry& registry, const ChildLimits& limits, int again,
                           std::uint64_t refusedBefore, Clock::time_point startBy) {
  return limits.againAfterRefusals && again < kRunsAfterRefusals && Clock::now() < startBy &&
         registry.taskRefusals() != refusedBefore;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace replybot
