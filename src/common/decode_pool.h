// A few threads for the CPU-heavy steps of runs on an event loop (decoding a read reply of
// several MB takes milliseconds the loop would otherwise spend on no other run):
// `Result<T> r = co_await pool.run<T>(loop, step);` in a run on `loop`'s thread runs `step` on
// one of the pool's threads and resumes the run on its loop, through EventLoop::post, with
// what the step gave.
//
// Threads: the pool's threads take steps from one queue, guarded by `mu_`, oldest first. A
// step and what it owns are the pool thread's while it runs, and given up there as it ends;
// the awaiting run is touched only on its loop thread. The two meet in the step's state,
// shared by the awaiter and the job, whose `mu_` orders the run's abandonment against the
// post of the result.
//
// The trap: a step runs on another thread while the loop goes on, so it must own everything
// it reads (move the reply into it; no reference into the awaiting run's frame), and what it
// gives back is read on the loop thread only. Destroying the awaiting run while its step runs
// is safe: the step finishes on the pool, its result and whatever it owned are dropped there,
// and nothing touches the destroyed frame or, from then on, its loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/event_loop.h"
#include "common/result.h"

namespace replybot {

class DecodePool {
 public:
  // `threads` of them (at least 1); the daemon sizes it by the CPUs it may use
  // (decodeThreads(), or sharedPoolThreads() where it starts children too, in
  // process_limits.h). Fails when a thread cannot start ("decode pool: ..."), the ones that
  // did joined.
  static Result<std::unique_ptr<DecodePool>> create(std::size_t threads);
  // Runs the steps still queued (but those of runs destroyed already), then joins every
  // thread. A run still awaiting its step is resumed on its loop as usual, so the loops of
  // such runs must outlive the pool.
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  std::size_t threads() const { return threads_.size(); }
  // Steps a pool thread has begun and ended so far (for tests and checks).
  std::size_t stepsStarted() const { return started_.load(); }
  std::size_t stepsFinished() const { return finished_.load(); }

  // `step()` (giving a Result<T>, throwing nothing but std::bad_alloc) run on a pool thread,
  // awaited on `loop`'s thread. Where the step cannot be queued (memory running out), it runs
  // on the loop thread instead: slower for the other runs, but no run is lost.
  template <typename T, typename Step>
  ValueTask<T> run(EventLoop& loop, Step step);

 private:
  // A queued step, shared by its awaiter (on the loop thread) and the pool thread that runs it.
  class Job {
   public:
    virtual ~Job() = default;
    // On a pool thread: the step, then the post that resumes its run, unless the run is gone
    // (then the step is dropped unrun if it had not started).
    static void runOnPool(DecodePool& pool, std::shared_ptr<Job> job) noexcept;
    // On the loop thread, as the awaiter goes: from now on nothing of the job touches the
    // run or its loop.
    void abandon() noexcept {
      std::lock_guard lock(mu_);
      loop_ = nullptr;
      waiter_ = nullptr;
    }

   protected:
    explicit Job(EventLoop& loop) : loop_(&loop) {}
    // Runs the step, keeps its result, and gives up the step and what it owned.
    virtual void compute() noexcept = 0;
    // Gives up the step unrun.
    virtual void drop() noexcept = 0;

   private:
    friend class DecodePool;
    std::mutex mu_;                   // guards loop_
    EventLoop* loop_;                 // nullptr once abandoned
    std::coroutine_handle<> waiter_;  // loop thread only
  };

  template <typename T, typename Step>
  class StepJob final : public Job {
   public:
    StepJob(EventLoop& loop, Step step) : Job(loop), step_(std::move(step)) {}
    void compute() noexcept override {
      try {
        result_.emplace((*step_)());
      } catch (const std::bad_alloc&) {
        result_.emplace(Error("out of memory"));
      }
      step_.reset();
    }
    void drop() noexcept override { step_.reset(); }
    std::optional<Step> step_;
    std::optional<Result<T>> result_;
  };

  template <typename T, typename Step>
  class Awaiter {
   public:
    Awaiter(DecodePool& pool, std::shared_ptr<StepJob<T, Step>> job)
        : pool_(pool), job_(std::move(job)) {}
    ~Awaiter() { job_->abandon(); }
    Awaiter(const Awaiter&) = delete;
    Awaiter& operator=(const Awaiter&) = delete;
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) noexcept {
      job_->waiter_ = h;
      if (pool_.submit(job_)) return true;
      job_->compute();
      return false;
    }
    Result<T> await_resume() { return std::move(*job_->result_); }

   private:
    DecodePool& pool_;
    std::shared_ptr<StepJob<T, Step>> job_;
  };

  // False when the job could not be queued.
  DecodePool() = default;
  bool submit(std::shared_ptr<Job> job) noexcept;
  void work();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;        // made and joined by the owner's thread
  std::atomic<std::size_t> started_{0}, finished_{0};
};

template <typename T, typename Step>
ValueTask<T> DecodePool::run(EventLoop& loop, Step step) {
  // Made before the await: a step that cannot even be made fails here, as a value.
  std::shared_ptr<StepJob<T, Step>> job;
  try {
    job = std::make_shared<StepJob<T, Step>>(loop, std::move(step));
  } catch (const std::bad_alloc&) {
    co_return Error("out of memory");
  }
  co_return co_await Awaiter<T, Step>(*this, std::move(job));
}

}  // namespace replybot
