// The loop machinery benchmark's own variant: one epoll loop with an intrusive timer heap, and
// each run a C++20 coroutine of a small task type that the loop resumes. No library beyond
// libcurl, which every variant links.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "loop_machinery/workload.h"

namespace replybot::bench::loop {
namespace {

// What epoll's data points at.
class Watcher {
 public:
  // The call may destroy the watcher, as when a resumed run leaves the scope of its FdWait, so
  // turn() does not touch it afterwards.
  virtual void onReady(std::uint32_t events) = 0;

 protected:
  // Protected and not virtual: nobody can delete a watcher through this base.
  ~Watcher() = default;
};

// The timer's owner keeps it in place while it is armed, since the heap stores bare pointers. slot
// lets cancel() find it without a search.
class Timer {
 public:
  virtual void onExpiry() = 0;
  Clock::time_point at;
  std::size_t slot = kIdle;  // its place in the heap
  static constexpr std::size_t kIdle = static_cast<std::size_t>(-1);

 protected:
  ~Timer() = default;
};

class Loop {
 public:
  Loop() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epollFd_ < 0) std::abort();
  }
  ~Loop() { close(epollFd_); }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void add(int fd, std::uint32_t events, Watcher* w) { control(EPOLL_CTL_ADD, fd, events, w); }
  void modify(int fd, std::uint32_t events, Watcher* w) { control(EPOLL_CTL_MOD, fd, events, w); }
  void remove(int fd) { epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr); }

  // Arming an armed timer moves it: the old entry is taken out first, so a timer is in the heap at
  // most once. The new one starts at the bottom and can only need to rise.
  void arm(Timer& t, Clock::time_point at) {
    if (t.slot != Timer::kIdle) cancel(t);
    t.at = at;
    t.slot = heap_.size();
    heap_.push_back(&t);
    up(t.slot);
  }
  void cancel(Timer& t) {
    if (t.slot == Timer::kIdle) return;
    const std::size_t i = t.slot;
    t.slot = Timer::kIdle;
    Timer* last = heap_.back();
    heap_.pop_back();
    // If the timer was itself the last entry, the pop has removed it, and slot i no longer exists.
    if (last == &t) return;
    heap_[i] = last;
    last->slot = i;
    // The moved entry may be earlier than its new parent or later than its new children. At most
    // one of the two calls moves it; last->slot tells where up() left it.
    up(i);
    down(last->slot);
  }

  // One wait and everything it reported, then every timer that is due.
  void turn() {
    // With no timer armed, -1 lets epoll wait for as long as it takes.
    int timeoutMs = -1;
    if (!heap_.empty()) {
      const auto left = heap_.front()->at - Clock::now();
      // Rounded up, so that 0.4 ms left becomes a wait of 1 ms; rounded down it would be 0, and
      // the loop would spin until the timer was due.
      timeoutMs =
          left <= Clock::duration::zero()
              ? 0
              : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    epoll_event events[256];
    const int n = epoll_wait(epollFd_, events, 256, timeoutMs);
    // An interrupted wait gives n = -1: no events are handled, but due timers still are.
    if (n < 0 && errno != EINTR) std::abort();
    for (int i = 0; i < n; ++i)
      static_cast<Watcher*>(events[i].data.ptr)->onReady(events[i].events);
    // Read once for the whole pass, so a timer that an expiry arms for a later moment waits for
    // the next turn.
    const auto now = Clock::now();
    while (!heap_.empty() && heap_.front()->at <= now) {
      Timer* t = heap_.front();
      // Taken out before onExpiry(), which may arm the same timer again, as curl's does.
      cancel(*t);
      t->onExpiry();
    }
  }

 private:
  void control(int op, int fd, std::uint32_t events, Watcher* w) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = w;
    if (epoll_ctl(epollFd_, op, fd, &ev) != 0) std::abort();
  }
  void swap(std::size_t a, std::size_t b) {
    std::swap(heap_[a], heap_[b]);
    heap_[a]->slot = a;
    heap_[b]->slot = b;
  }
  // The parent of i is (i - 1) / 2, so entry 5 is compared with entry 2. Entries with equal times
  // stay where they are.
  void up(std::size_t i) {
    while (i > 0 && heap_[i]->at < heap_[(i - 1) / 2]->at) {
      swap(i, (i - 1) / 2);
      i = (i - 1) / 2;
    }
  }
  void down(std::size_t i) {
    for (;;) {
      std::size_t least = i;
      // The children of 2 are 5 and 6; the size test covers a node with one child or none.
      for (std::size_t c = 2 * i + 1; c <= 2 * i + 2 && c < heap_.size(); ++c) {
        if (heap_[c]->at < heap_[least]->at) least = c;
      }
      if (least == i) return;
      swap(i, least);
      i = least;
    }
  }

  int epollFd_;
  std::vector<Timer*> heap_;
};

// A run's coroutine: started at once, owned by nobody, its frame freed when it returns.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    // The body runs inside the call to oneRun() up to its first co_await that suspends.
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // With no owner to receive an exception, one that leaves a run ends the process.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// A descriptor that a run waits on, edge-triggered: registered once, resumed on each edge.
// The run reads until EAGAIN before it waits, so no edge is missed.
class FdWait final : public Watcher {
 public:
  // Takes over fd, which the destructor closes. Adding a descriptor that is already readable
  // reports it too, so readiness from before the registration is not lost.
  FdWait(Loop& loop, int fd) : loop_(loop), fd_(fd) { loop_.add(fd_, EPOLLIN | EPOLLET, this); }
  ~FdWait() {
    // The descriptor leaves epoll while it is still open; epoll_ctl() would reject a closed one.
    loop_.remove(fd_);
    close(fd_);
  }
  FdWait(const FdWait&) = delete;
  FdWait& operator=(const FdWait&) = delete;

  auto readable() {
    struct Awaiter {
      FdWait& w;
      // Suspends without checking, so the caller must have drained the descriptor or just
      // registered it.
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> h) noexcept { w.waiter_ = h; }
      void await_resume() const noexcept {}
    };
    return Awaiter{*this};
  }
  int fd() const { return fd_; }

 private:
  void onReady(std::uint32_t) override {
    // Cleared before resuming, because the coroutine may wait again and set waiter_, or end this
    // object's life. Nothing may follow the resume.
    if (auto h = std::exchange(waiter_, nullptr)) h.resume();
  }
  Loop& loop_;
  int fd_;
  std::coroutine_handle<> waiter_;
};

// Expiry marks the run and does not interrupt it; oneRun() looks at the flag once the exchange has
// ended.
class Limit final : public Timer {
 public:
  bool expired = false;

 private:
  void onExpiry() override { expired = true; }
};

// libcurl's multi handle driven by the loop: its sockets level-triggered, its one timer.
class CurlOnLoop final : public Timer {
 public:
  // One exchange; co_await yields whether it succeeded.
  class Exchange {
   public:
    // The easy handle keeps this object's address as its private pointer, so an Exchange has to
    // stay where it was built, here in the coroutine's frame.
    Exchange(CurlOnLoop& curl, const Workload& work, std::string* body)
        : curl_(curl), easy_(work.newExchange(body, this)) {}
    // Runs when the coroutine leaves the scope, which can be inside act()'s message loop. The
    // handle must leave the multi handle before it is freed.
    ~Exchange() {
      curl_multi_remove_handle(curl_.multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      // Stored before the transfer is added, so that act() finds a coroutine to resume when it
      // completes.
      waiter_ = h;
      curl_.check(curl_multi_add_handle(curl_.multi_, easy_));
    }
    bool await_resume() const noexcept { return Workload::succeeded(easy_, result_); }

   private:
    friend class CurlOnLoop;
    CurlOnLoop& curl_;
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
    std::coroutine_handle<> waiter_;
  };

  CurlOnLoop(Loop& loop, long maxConnections) : loop_(loop), multi_(curl_multi_init()) {
    Workload::configure(multi_, maxConnections);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlOnLoop() {
    loop_.cancel(*this);
    curl_multi_cleanup(multi_);
  }
  CurlOnLoop(const CurlOnLoop&) = delete;
  CurlOnLoop& operator=(const CurlOnLoop&) = delete;

 private:
  struct Socket final : Watcher {
    CurlOnLoop* curl;
    curl_socket_t fd;
    Socket(CurlOnLoop* c, curl_socket_t s) : curl(c), fd(s) {}
    void onReady(std::uint32_t events) override {
      // EPOLLHUP alone gives 0, with which libcurl tests the socket itself.
      const int flags = ((events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                        ((events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                        ((events & EPOLLERR) ? CURL_CSELECT_ERR : 0);
      curl->act(fd, flags);  // may free this Socket: nothing after it
    }
  };

  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void* assigned) {
    auto& c = *static_cast<CurlOnLoop*>(self);
    auto* sock = static_cast<Socket*>(assigned);
    if (what == CURL_POLL_REMOVE) {
      if (sock != nullptr) {
        // A later Socket for the same number starts from a clean registration, through the add
        // branch below.
        c.loop_.remove(s);
        curl_multi_assign(c.multi_, s, nullptr);
        c.retired_.push_back(sock);  // an event for it may still be in this turn's list
      }
      return 0;
    }
    const std::uint32_t events =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    // curl_multi_assign() makes later calls for this socket arrive with sock set. That tells a
    // first registration from a change, and epoll would refuse either one in the other's place.
    if (sock == nullptr) {
      sock = new Socket(&c, s);
      curl_multi_assign(c.multi_, s, sock);
      c.loop_.add(s, events, sock);
    } else {
      c.loop_.modify(s, events, sock);
    }
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* self) {
    auto& c = *static_cast<CurlOnLoop*>(self);
    if (ms < 0) {
      c.loop_.cancel(c);
    } else {
      // With ms at 0 the timer is due at once, yet it fires from turn() and not inside curl's
      // callback.
      c.loop_.arm(c, Clock::now() + std::chrono::milliseconds(ms));
    }
    return 0;
  }

  void onExpiry() override { act(CURL_SOCKET_TIMEOUT, 0); }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    check(curl_multi_socket_action(multi_, fd, flags, &running));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      Exchange* x = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &x);
      // The result is stored first, since await_resume() reads it. After the resume both m and x
      // may be gone, so the loop fetches a new message.
      x->result_ = m->data.result;
      if (auto h = std::exchange(x->waiter_, nullptr)) h.resume();
    }
  }
  void check(CURLMcode rc) {
    if (rc != CURLM_OK) {
      std::fprintf(stderr, "own: %s\n", curl_multi_strerror(rc));
      std::exit(1);
    }
  }

 public:
  // Sockets curl let go of during a turn, freed after it.
  void reclaim() {
    for (Socket* s : retired_) delete s;
    retired_.clear();
  }

 private:
  Loop& loop_;
  CURLM* multi_;
  std::vector<Socket*> retired_;
};

class OwnMachinery final : public Machinery {
 public:
  explicit OwnMachinery(const Workload& work) : work_(work), curl_(loop_, 4096) {}

  void run(Batch& batch) override {
    batch_ = &batch;
    startMore();
    while (!batch.done()) {
      loop_.turn();
      curl_.reclaim();
    }
  }

 private:
  void startMore() {
    while (batch_->wantsStart()) oneRun();
  }

  // A run, top to bottom.
  Detached oneRun() {
    // Still inside startMore()'s call, so the count has gone up before wantsStart() is tested
    // again.
    const Clock::time_point startedAt = batch_->started();
    Limit limit;
    loop_.arm(limit, startedAt + kRunLimit);
    bool ok = false;
    StartedProcess child;
    int out = -1;
    if (work_.spawn(child, out) == 0) {
      {
        FdWait pipe(loop_, out);
        std::string text;
        char buf[4096];
        for (;;) {
          const ssize_t n = read(pipe.fd(), buf, sizeof buf);
          if (n > 0) {
            if (text.size() + static_cast<std::size_t>(n) > kMaxChildOutput) break;
            text.append(buf, static_cast<std::size_t>(n));
          } else if (n < 0 && errno == EAGAIN) {
            // EAGAIN means the pipe is drained, which the edge-triggered registration needs before
            // a wait.
            co_await pipe.readable();
          } else if (n == 0 || errno != EINTR) {
            break;
          }
        }
      }
      {
        // A child that has already exited is reported as well. This wait suspends every time, so a
        // run started from within act() cannot add its exchange before act() has returned.
        FdWait exit(loop_, child.pidFd);
        co_await exit.readable();
        ok = Workload::reap(child);
      }
      std::string reply;
      CurlOnLoop::Exchange exchange(curl_, work_, &reply);
      // The exchange is awaited first and so takes place even if the child failed, which keeps the
      // work per run the same.
      ok = co_await exchange && ok && !limit.expired;
    }
    // The timer lives in this frame, which is freed on return; left armed, the heap would point
    // into freed memory.
    loop_.cancel(limit);
    batch_->finished(startedAt, ok);
    // Comes after finished(), which makes room in the batch.
    startMore();
  }

  const Workload& work_;
  // Declared before curl_, so it is built first and outlives it: curl's cleanup may still call
  // into the loop.
  Loop loop_;
  CurlOnLoop curl_;
  Batch* batch_ = nullptr;
};

}  // namespace
}  // namespace replybot::bench::loop

int main() {
  using namespace replybot::bench::loop;
  return variantMain([](const Workload& w) { return std::make_unique<OwnMachinery>(w); });
}
