#include "chattool/worker_pool.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace replybot {
namespace {

// How long submit() waits before it tries again to start a thread that the system refused.
constexpr std::chrono::milliseconds kThreadRetry{10};

void joinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) t.join();
}

}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {}

WorkerPool::~WorkerPool() {
  close();
}

std::size_t WorkerPool::workers() const {
  std::lock_guard lock(mu_);
  return live_;
}

std::vector<std::thread> WorkerPool::takeEnded() {
  std::vector<std::thread> ended;
  for (auto it = ended_.begin(); it != ended_.end();) {
    // A worker can end before submit() has stored its thread; that one is taken later.
    if (it->thread.joinable()) {
      ended.push_back(std::move(it->thread));
      it = ended_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

bool WorkerPool::waitForRoom(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::size_t cap = options_.maxInFlight;
  return changed_.wait_for(lock, timeout, [&] { return closing_ || cap == 0 || inFlight_ < cap; });
}

bool WorkerPool::closing() const {
  std::lock_guard lock(mu_);
  return closing_;
}

bool WorkerPool::waitForCallEnd(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  const std::uint64_t seen = callsEnded_;
  return changed_.wait_for(lock, timeout, [&] { return closing_ || callsEnded_ != seen; });
}

bool WorkerPool::submit(std::function<void()> call) {
  std::unique_lock lock(mu_);
  const std::size_t cap = options_.maxInFlight;
  changed_.wait(lock, [&] { return closing_ || cap == 0 || inFlight_ < cap; });
  if (closing_) return false;
  ++inFlight_;
  settled_ = false;
  // The call waits in work_ until a worker takes it, so a thread that cannot be started
  // loses nothing; close() drops it if it comes to that.
  work_.push_back(std::move(call));
  std::vector<std::thread> ended = takeEnded();
  while (idle_ < work_.size()) {
    // A new worker counts as idle from here, so no second one is started for the same call.
    ++live_;
    ++idle_;
    ++starting_;
    const auto self = workers_.emplace(workers_.end());
    lock.unlock();
    std::thread thread;
    try {
      thread = std::thread([this, self] { work(self); });
    } catch (...) {
      // The system refused the thread (std::system_error); handled below.
    }
    lock.lock();
    --starting_;
    if (thread.joinable()) {
      self->thread = std::move(thread);
      changed_.notify_all();  // close() may wait for this start
      break;
    }
    workers_.erase(self);
    --live_;
    --idle_;
    // Out of threads: wait until a running call ends (its worker then takes this one) or
    // try again shortly.
    changed_.wait_for(lock, kThreadRetry);
    if (closing_) break;
  }
  // A close() meanwhile dropped the call with the rest of work_, unless a worker took it first.
  const bool accepted = !closing_;
  workReady_.notify_one();
  lock.unlock();
  joinAll(ended);
  return accepted;
}

void WorkerPool::waitUntilIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closing_ || inFlight_ == 0; });
}

void WorkerPool::work(WorkerList::iterator self) {
  const auto ready = [&] { return closing_ || !work_.empty(); };
  std::unique_lock lock(mu_);
  for (;;) {
    if (!workReady_.wait_for(lock, options_.linger, ready)) {
      if (live_ > 1 || settled_) break;
      settled_ = true;
      if (!workReady_.wait_for(lock, options_.settle, ready)) {
        lock.unlock();
        if (options_.onIdle) options_.onIdle();
        lock.lock();
        continue;  // and linger once more
      }
    }
    if (work_.empty()) break;  // closing
    std::function<void()> call = std::move(work_.front());
    work_.pop_front();
    --idle_;
    lock.unlock();
    runCall(call);
    call = nullptr;  // what the call holds goes before the count says it ended
    lock.lock();
    ++idle_;
    --inFlight_;
    ++callsEnded_;
    changed_.notify_all();
  }
  --idle_;
  --live_;
  const bool settle = live_ == 1 && !settled_ && !closing_;
  // Threads that ended before this one are joined here, so that a burst's stacks go soon; this
  // one is joined by the next to leave, the next submit(), or close(). The splice keeps `self`
  // valid for a submit() that is still storing its thread.
  std::vector<std::thread> ended = takeEnded();
  ended_.splice(ended_.end(), workers_, self);
  changed_.notify_all();
  lock.unlock();
  joinAll(ended);
  if (settle && options_.onIdle) options_.onIdle();
}

void WorkerPool::runCall(std::function<void()>& call) noexcept {
  // The line is made inside a try of its own: making it allocates, and memory may have run out.
  const auto report = [&](std::string_view what) noexcept {
    try {
      if (options_.onStray) {
        std::string text = "run ended by an exception: ";
        text.append(what);
        options_.onStray(Error(std::move(text)));
      }
    } catch (...) {
      // Even the line could not be made: nothing more can be done.
    }
  };
  try {
    call();
  } catch (const std::bad_alloc&) {
    report("out of memory");
  } catch (const std::exception& e) {
    // A std::system_error gives what the system refused ("Resource temporarily unavailable").
    const std::string_view what = e.what();
    report(what.empty() ? std::string_view("with no text") : what);
  } catch (...) {
    report("not a std::exception");
  }
}

void WorkerPool::close() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mu_);
  if (!closing_) {
    closing_ = true;
    inFlight_ -= work_.size();
    dropped.swap(work_);
    changed_.notify_all();
    workReady_.notify_all();
  }
  changed_.wait(lock, [&] { return live_ == 0 && starting_ == 0; });
  std::vector<std::thread> ended = takeEnded();
  lock.unlock();
  joinAll(ended);
}

}  // namespace replybot
