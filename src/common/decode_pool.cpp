#include "common/decode_pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace replybot {

Result<std::unique_ptr<DecodePool>> DecodePool::create(std::size_t threads) {
  std::unique_ptr<DecodePool> pool;
  try {
    pool.reset(new DecodePool());
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      pool->threads_.emplace_back([p = pool.get()] { p->work(); });
    }
  } catch (const std::system_error& e) {
    return Error(std::string("decode pool: ") + e.what());  // the destructor joins the rest
  } catch (const std::bad_alloc&) {
    return Error("decode pool: out of memory");
  }
  return pool;
}

DecodePool::~DecodePool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool DecodePool::submit(std::shared_ptr<Job> job) noexcept {
  {
    std::lock_guard lock(mu_);
    try {
      queue_.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  wake_.notify_one();
  return true;
}

void DecodePool::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every step queued has run
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Job::runOnPool(*this, std::move(job));
  }
}

void DecodePool::Job::runOnPool(DecodePool& pool, std::shared_ptr<Job> job) noexcept {
  {
    std::lock_guard lock(job->mu_);
    if (job->loop_ == nullptr) {
      job->drop();
      return;
    }
  }
  ++pool.started_;
  job->compute();
  ++pool.finished_;
  for (;;) {
    {
      std::lock_guard lock(job->mu_);
      if (job->loop_ == nullptr) return;
      // The posted work holds the job, not the run: a run destroyed before the loop gets to
      // it has cleared the waiter by then, on the same thread.
      try {
        job->loop_->post([job] {
          if (auto waiter = std::exchange(job->waiter_, nullptr)) waiter.resume();
        });
        return;
      } catch (const std::bad_alloc&) {
        // The run must be resumed, and memory comes back as other runs end: again soon,
        // without the lock, so that the run's loop is never held up by this wait.
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace replybot
