// One epoll loop for descriptor events, timers, child exits (pidfds), signals (signalfd) and
// work handed over from other threads (an eventfd), and a small C++20 coroutine type, Task,
// so that a run moved along by the loop still reads top to bottom, and ValueTask, a step of a
// run that gives it a result.
//
// Threads: an EventLoop belongs to the thread that calls run() or turn() on it, its loop
// thread. Everything here is called on that thread only, before run() from the thread that
// created the loop, except post() and stop(), which any thread may call at any time while the
// loop exists. Handlers, timer callbacks, posted work and every Task's code run on the loop
// thread, one at a time, so none of them needs a lock for what only the loop touches.
//
// Lifetimes: whatever waits on the loop (an awaiter inside a suspended Task, a Timer, an
// IoWatch) takes itself off the loop in its destructor, so destroying a Task at any point
// where it is suspended leaves nothing behind: no registration, no armed timer, and no event
// of the current turn delivered to it afterwards, even when another handler of the same turn
// destroyed it. The loop must outlive all of them. A descriptor that is watched or awaited
// stays owned by its caller and must stay open while it is watched.
//
// Signals: the ones given to watchSignals() must be blocked in every thread of the process
// (block them before any thread starts), or the kernel may deliver them the ordinary way.
#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <chrono>
#include <coroutine>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/result.h"

namespace replybot {

// Owns one descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

class EventLoop;

// What a registered descriptor's events are delivered to.
class IoHandler {
 public:
  virtual void onIo(std::uint32_t events) = 0;

 protected:
  ~IoHandler() = default;
};

// A descriptor watched for as long as this object lives, level-triggered, each event handed
// to `handler` (events: EPOLLIN, EPOLLOUT, ...; EPOLLERR and EPOLLHUP always come).
class IoWatch final : IoHandler {
 public:
  using Handler = std::function<void(std::uint32_t events)>;
  IoWatch(EventLoop& loop, Handler handler) : loop_(loop), handler_(std::move(handler)) {}
  ~IoWatch() { stop(); }
  IoWatch(const IoWatch&) = delete;
  IoWatch& operator=(const IoWatch&) = delete;

  // Watches `fd` for `events`, or changes the events of the one watched already.
  Status start(int fd, std::uint32_t events);
  void stop();
  bool active() const { return fd_ >= 0; }

 private:
  void onIo(std::uint32_t events) override { handler_(events); }
  EventLoop& loop_;
  Handler handler_;
  int fd_ = -1;
};

// A one-shot timer; its callback runs on the loop thread once the time has come, unless it
// was cancelled or re-armed first. Destroying it cancels it.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;
  Timer(EventLoop& loop, std::function<void()> callback)
      : loop_(loop), callback_(std::move(callback)) {}
  ~Timer() { cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void armAt(Clock::time_point when);
  void armAfter(Clock::duration after) { armAt(Clock::now() + after); }
  void cancel();
  bool armed() const { return slot_ != kIdle; }

 private:
  friend class EventLoop;
  static constexpr std::size_t kIdle = static_cast<std::size_t>(-1);
  EventLoop& loop_;
  std::function<void()> callback_;
  Clock::time_point when_{};
  std::uint64_t order_ = 0;   // equal deadlines fire in the order they were armed
  std::size_t slot_ = kIdle;  // its place in the loop's heap
};

// A callback the loop runs once, in the order scheduled, after the due timers of the turn in
// progress (scheduled from a handler or a timer) or of the next one (scheduled from a
// Deferred, or outside a turn): never inside the code that scheduled it. Scheduling neither
// allocates nor fails, so code that must not fail (a destructor handing
// something on to a waiting run) can wake another run through it without running that run in
// the middle of itself. Destroying it unschedules it.
class Deferred {
 public:
  Deferred(EventLoop& loop, std::function<void()> callback)
      : loop_(loop), callback_(std::move(callback)) {}
  ~Deferred() { cancel(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

  // Once scheduled, later calls do nothing until it has run or been cancelled.
  void schedule() noexcept;
  void cancel() noexcept;
  bool scheduled() const { return link_.next != nullptr; }

  // A place in one of the loop's lists of scheduled callbacks (circular, with a head whose
  // owner is nullptr).
  struct Link {
    Link* prev = nullptr;
    Link* next = nullptr;
    Deferred* owner = nullptr;
  };

 private:
  friend class EventLoop;
  EventLoop& loop_;
  std::function<void()> callback_;
  Link link_{nullptr, nullptr, this};
};

// How a child ended, from waitid: `code` CLD_EXITED with `status` its exit status, or
// CLD_KILLED / CLD_DUMPED with `status` the signal.
struct ChildExit {
  int code = 0;
  int status = 0;
};

class EventLoop {
 public:
  using Clock = Timer::Clock;

  // The epoll instance and the wake-up eventfd, close-on-exec.
  static Result<std::unique_ptr<EventLoop>> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs turns until stop(); fails only when epoll_wait fails, once, without spinning.
  Status run();
  // One wait of at most `timeout` (negative: until something happens, bounded by the next
  // timer; none when a Deferred is scheduled) and everything it delivered, then the timers
  // that are due, then the Deferreds scheduled by then, then posted work.
  Status turn(Clock::duration timeout);
  // Any thread: run() returns after the turn in progress.
  void stop();
  // Any thread: `work` runs on the loop thread in a later turn, in the order posted. Work
  // still queued when the loop is destroyed is dropped unrun.
  void post(std::function<void()> work);

  // Delivers each signal of `signals` (blocked by the caller in every thread) to `handler`
  // through a signalfd; a second call replaces the set and the handler.
  Status watchSignals(const sigset_t& signals, std::function<void(int signo)> handler);

  // What is waiting on the loop: descriptors registered and timers armed (for tests and
  // checks that a run left nothing behind).
  std::size_t registrations() const { return registrations_; }
  std::size_t timersArmed() const { return heap_.size(); }
  std::size_t deferredScheduled() const { return scheduled_; }

  // --- Awaitables for Tasks ----------------------------------------------------------------
  // Each suspends the Task until its event and is taken off the loop if the Task is
  // destroyed first.

  // Until `fd` reports one of `events`; yields the events, or the error of registering it.
  class IoAwaiter : IoHandler {
   public:
    IoAwaiter(EventLoop& loop, int fd, std::uint32_t events)
        : loop_(loop), fd_(fd), events_(events) {}
    ~IoAwaiter() { unregister(); }
    IoAwaiter(const IoAwaiter&) = delete;
    IoAwaiter& operator=(const IoAwaiter&) = delete;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h);
    Result<std::uint32_t> await_resume();

   protected:
    void onIo(std::uint32_t events) override;
    void unregister();
    EventLoop& loop_;
    int fd_;
    std::uint32_t events_;
    std::uint32_t got_ = 0;
    int error_ = 0;
    bool registered_ = false;
    std::coroutine_handle<> waiter_;
  };
  IoAwaiter readable(int fd) { return {*this, fd, EPOLLIN}; }
  IoAwaiter writable(int fd) { return {*this, fd, EPOLLOUT}; }

  // Until the child behind `pidFd` has ended; yields how, the child reaped.
  class ExitAwaiter : public IoAwaiter {
   public:
    ExitAwaiter(EventLoop& loop, int pidFd) : IoAwaiter(loop, pidFd, EPOLLIN) {}
    Result<ChildExit> await_resume();
  };
  ExitAwaiter exited(int pidFd) { return {*this, pidFd}; }

  // Until `after` has passed.
  class SleepAwaiter {
   public:
    SleepAwaiter(EventLoop& loop, Clock::duration after)
        : after_(after), timer_(loop, [this] { std::exchange(waiter_, nullptr).resume(); }) {}
    bool await_ready() const noexcept { return after_ <= Clock::duration::zero(); }
    void await_suspend(std::coroutine_handle<> h) {
      waiter_ = h;
      timer_.armAfter(after_);
    }
    void await_resume() const noexcept {}

   private:
    Clock::duration after_;
    std::coroutine_handle<> waiter_;
    Timer timer_;
  };
  SleepAwaiter sleep(Clock::duration after) { return {*this, after}; }

 private:
  friend class IoWatch;
  friend class IoAwaiter;
  friend class Timer;
  friend class Deferred;
  EventLoop(UniqueFd epoll, UniqueFd wake);

  Status add(int fd, std::uint32_t events, IoHandler* h);
  Status modify(int fd, std::uint32_t events, IoHandler* h);
  // Takes `fd` off epoll, and `h` out of the events of the turn in progress.
  void remove(int fd, IoHandler* h);

  void arm(Timer& t);
  void disarm(Timer& t);
  void siftUp(std::size_t i);
  void siftDown(std::size_t i);
  void place(std::size_t i, Timer* t);
  static bool before(const Timer* a, const Timer* b);

  void runPosted();
  void runDeferred();

  class Internal;  // the wake-up and signal descriptors' handler
  UniqueFd epoll_, wake_, signals_;
  std::unique_ptr<Internal> wakeHandler_, signalHandler_;
  std::function<void(int)> onSignal_;

  std::size_t registrations_ = 0;
  std::vector<Timer*> heap_;
  std::uint64_t armed_ = 0;
  Deferred::Link ready_{&ready_, &ready_, nullptr};  // scheduled Deferreds, oldest first
  std::size_t scheduled_ = 0;

  // The turn in progress: its events, and how far delivery has got.
  epoll_event events_[64];
  int eventCount_ = 0, delivering_ = 0;

  std::mutex mu_;  // guards posted_ and stopAsked_
  std::vector<std::function<void()>> posted_;
  bool stopAsked_ = false;
};

// A run: a coroutine started at once, which runs on the loop until its first wait. The Task
// owns its frame: destroying the Task destroys a suspended run where it stands, its awaiters
// and locals cleaned up, nothing left on the loop. `onDone` runs once when the run returns;
// it may destroy the Task.
class Task {
 public:
  struct promise_type {
    std::function<void()> onDone;
    bool finished = false;
    Task get_return_object() { return Task(Handle::from_promise(*this)); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          h.promise().finished = true;
          // The callback may destroy the frame: nothing touches it afterwards.
          if (auto done = std::move(h.promise().onDone)) done();
        }
        void await_resume() const noexcept {}
      };
      return Final{};
    }
    void return_void() noexcept {}
    // Runs hold no exceptions: errors are values here.
    void unhandled_exception() noexcept { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Task() { reset(); }

  bool done() const { return !h_ || h_.promise().finished; }
  // Runs `f` when the run returns; at once when it has already.
  void onDone(std::function<void()> f);
  void reset() {
    if (h_) std::exchange(h_, nullptr).destroy();
  }

 private:
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

// A step of a run that yields a Result: `Result<T> r = co_await step(...);` in a Task or in
// another ValueTask. It starts only when awaited, on the awaiting run's thread, and resumes
// that run when it returns. Like Task it owns its frame: destroying it destroys a suspended
// step where it stands. A step awaited as a temporary lives in the awaiting run's frame, so
// destroying the outer Task destroys every step it is suspended in, innermost last, and leaves
// nothing on the loop. Awaited once; one never awaited never runs.
//
// The trap: a coroutine's reference parameters are not copied into its frame. A step that
// takes references must be awaited in the expression that made it, while what they refer to
// still lives; one stored to be awaited later takes its arguments by value.
template <typename T>
class [[nodiscard]] ValueTask {
 public:
  struct promise_type;
  using Handle = std::coroutine_handle<promise_type>;
  struct promise_type {
    std::optional<Result<T>> result;
    std::coroutine_handle<> awaiting;
    ValueTask get_return_object() { return ValueTask(Handle::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Final {
        bool await_ready() const noexcept { return false; }
        // Straight back to the awaiting run, without a frame of stack per step.
        std::coroutine_handle<> await_suspend(Handle h) noexcept { return h.promise().awaiting; }
        void await_resume() const noexcept {}
      };
      return Final{};
    }
    void return_value(Result<T> r) { result.emplace(std::move(r)); }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  ValueTask(ValueTask&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ValueTask& operator=(ValueTask&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ValueTask(const ValueTask&) = delete;
  ValueTask& operator=(const ValueTask&) = delete;
  ~ValueTask() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().awaiting = awaiting;
    return h_;
  }
  Result<T> await_resume() { return std::move(*h_.promise().result); }

 private:
  explicit ValueTask(Handle h) : h_(h) {}
  Handle h_;
};

}  // namespace replybot
