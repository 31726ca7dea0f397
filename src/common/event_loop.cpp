#include "common/event_loop.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace replybot {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

// The loop's own descriptors: the wake-up eventfd and the signalfd.
class EventLoop::Internal final : public IoHandler {
 public:
  Internal(EventLoop& loop, bool wake) : loop_(loop), wake_(wake) {}
  void onIo(std::uint32_t) override {
    if (wake_) {
      std::uint64_t count;
      (void)!read(loop_.wake_.get(), &count, sizeof count);
      return;  // posted work runs at the end of the turn
    }
    signalfd_siginfo info[8];
    for (;;) {
      const ssize_t n = read(loop_.signals_.get(), info, sizeof info);
      if (n <= 0) return;  // EAGAIN: all read
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i) {
        if (loop_.onSignal_) loop_.onSignal_(static_cast<int>(info[i].ssi_signo));
      }
    }
  }

 private:
  EventLoop& loop_;
  bool wake_;
};

Result<std::unique_ptr<EventLoop>> EventLoop::create() {
  UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return systemError("epoll_create1", errno);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return systemError("eventfd", errno);
  std::unique_ptr<EventLoop> loop(new EventLoop(std::move(epoll), std::move(wake)));
  if (auto s = loop->add(loop->wake_.get(), EPOLLIN, loop->wakeHandler_.get()); !s) {
    return s.error();
  }
  return loop;
}

EventLoop::EventLoop(UniqueFd epoll, UniqueFd wake)
    : epoll_(std::move(epoll)),
      wake_(std::move(wake)),
      wakeHandler_(std::make_unique<Internal>(*this, true)),
      signalHandler_(std::make_unique<Internal>(*this, false)) {}

EventLoop::~EventLoop() = default;

Status EventLoop::add(int fd, std::uint32_t events, IoHandler* h) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return systemError("epoll_ctl", errno);
  ++registrations_;
  return {};
}

Status EventLoop::modify(int fd, std::uint32_t events, IoHandler* h) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = h;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) return systemError("epoll_ctl", errno);
  return {};
}

void EventLoop::remove(int fd, IoHandler* h) {
  // The descriptor is still open (the caller owns it), so this cannot fail but for a bug.
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  --registrations_;
  // An event of this turn not yet delivered would reach a handler that may be gone by then.
  for (int i = delivering_; i < eventCount_; ++i) {
    if (events_[i].data.ptr == h) events_[i].data.ptr = nullptr;
  }
}

Status EventLoop::run() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopAsked_) {
        stopAsked_ = false;
        return {};
      }
    }
    if (auto s = turn(Clock::duration(-1)); !s) return s;
  }
}

Status EventLoop::turn(Clock::duration timeout) {
  Clock::duration wait = timeout;
  if (!heap_.empty()) {
    const Clock::duration left = std::max(heap_.front()->when_ - Clock::now(), Clock::duration(0));
    if (wait < Clock::duration(0) || left < wait) wait = left;
  }
  {
    std::lock_guard lock(mu_);
    if (!posted_.empty() || stopAsked_) wait = Clock::duration(0);
  }
  if (scheduled_ != 0) wait = Clock::duration(0);
  // Rounded up, so a timer is never woken for early and spun on.
  const int ms = wait < Clock::duration(0)
                     ? -1
                     : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  const int n = epoll_wait(epoll_.get(), events_, static_cast<int>(std::size(events_)), ms);
  if (n < 0 && errno != EINTR) return systemError("epoll_wait", errno);
  eventCount_ = n < 0 ? 0 : n;
  for (delivering_ = 0; delivering_ < eventCount_;) {
    const epoll_event ev = events_[delivering_++];
    if (ev.data.ptr != nullptr) static_cast<IoHandler*>(ev.data.ptr)->onIo(ev.events);
  }
  eventCount_ = delivering_ = 0;

  const Clock::time_point now = Clock::now();
  while (!heap_.empty() && heap_.front()->when_ <= now) {
    Timer* t = heap_.front();
    disarm(*t);
    t->callback_();  // may destroy or re-arm t
  }
  runDeferred();
  runPosted();
  return {};
}

void EventLoop::runDeferred() {
  if (ready_.next == &ready_) return;
  // The list as it stands is taken whole, so that a callback scheduling again waits for the
  // next turn instead of running forever in this one; cancel() unlinks from either list.
  Deferred::Link now;
  now.next = ready_.next;
  now.prev = ready_.prev;
  now.next->prev = &now;
  now.prev->next = &now;
  ready_.next = ready_.prev = &ready_;
  while (now.next != &now) {
    Deferred* d = now.next->owner;
    d->cancel();
    d->callback_();  // may destroy d, or others still in `now`
  }
}

void Deferred::schedule() noexcept {
  if (scheduled()) return;
  Link& head = loop_.ready_;
  link_.prev = head.prev;
  link_.next = &head;
  head.prev->next = &link_;
  head.prev = &link_;
  ++loop_.scheduled_;
}

void Deferred::cancel() noexcept {
  if (!scheduled()) return;
  link_.prev->next = link_.next;
  link_.next->prev = link_.prev;
  link_.prev = link_.next = nullptr;
  --loop_.scheduled_;
}

void EventLoop::runPosted() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mu_);
    work.swap(posted_);
  }
  for (auto& w : work) w();
}

void EventLoop::stop() {
  {
    std::lock_guard lock(mu_);
    stopAsked_ = true;
  }
  const std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
}

void EventLoop::post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(work));
  }
  const std::uint64_t one = 1;
  (void)!write(wake_.get(), &one, sizeof one);
}

Status EventLoop::watchSignals(const sigset_t& signals, std::function<void(int)> handler) {
  const int fd = signalfd(signals_ ? signals_.get() : -1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return systemError("signalfd", errno);
  onSignal_ = std::move(handler);
  if (!signals_) {
    signals_.reset(fd);
    if (auto s = add(fd, EPOLLIN, signalHandler_.get()); !s) {
      signals_.reset();
      return s;
    }
  }
  return {};
}

// --- Timers: a binary heap of the armed ones, each knowing its slot -------------------------

bool EventLoop::before(const Timer* a, const Timer* b) {
  return a->when_ != b->when_ ? a->when_ < b->when_ : a->order_ < b->order_;
}

void EventLoop::place(std::size_t i, Timer* t) {
  heap_[i] = t;
  t->slot_ = i;
}

void EventLoop::siftUp(std::size_t i) {
  Timer* t = heap_[i];
  while (i > 0 && before(t, heap_[(i - 1) / 2])) {
    place(i, heap_[(i - 1) / 2]);
    i = (i - 1) / 2;
  }
  place(i, t);
}

void EventLoop::siftDown(std::size_t i) {
  Timer* t = heap_[i];
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && before(heap_[child + 1], heap_[child])) ++child;
    if (!before(heap_[child], t)) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, t);
}

void EventLoop::arm(Timer& t) {
  t.order_ = armed_++;
  heap_.push_back(&t);
  siftUp(heap_.size() - 1);
}

void EventLoop::disarm(Timer& t) {
  const std::size_t i = t.slot_;
  t.slot_ = Timer::kIdle;
  Timer* last = heap_.back();
  heap_.pop_back();
  if (last == &t) return;
  place(i, last);
  siftUp(i);
  siftDown(last->slot_);
}

void Timer::armAt(Clock::time_point when) {
  cancel();
  when_ = when;
  loop_.arm(*this);
}

void Timer::cancel() {
  if (armed()) loop_.disarm(*this);
}

// --- Descriptor watches and awaiters --------------------------------------------------------

Status IoWatch::start(int fd, std::uint32_t events) {
  if (fd_ == fd) return loop_.modify(fd, events, this);
  stop();
  if (auto s = loop_.add(fd, events, this); !s) return s;
  fd_ = fd;
  return {};
}

void IoWatch::stop() {
  if (fd_ >= 0) loop_.remove(std::exchange(fd_, -1), this);
}

bool EventLoop::IoAwaiter::await_suspend(std::coroutine_handle<> h) {
  if (auto s = loop_.add(fd_, events_, this); !s) {
    error_ = errno;
    return false;  // resumes at once with the error
  }
  registered_ = true;
  waiter_ = h;
  return true;
}

void EventLoop::IoAwaiter::onIo(std::uint32_t events) {
  got_ = events;
  unregister();
  std::exchange(waiter_, nullptr).resume();
}

void EventLoop::IoAwaiter::unregister() {
  if (registered_) {
    registered_ = false;
    loop_.remove(fd_, this);
  }
}

Result<std::uint32_t> EventLoop::IoAwaiter::await_resume() {
  if (error_ != 0) return systemError("epoll_ctl", error_);
  return got_;
}

Result<ChildExit> EventLoop::ExitAwaiter::await_resume() {
  if (error_ != 0) return systemError("epoll_ctl", error_);
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED) != 0) {
    // A pidfd turns readable a moment before its child can be reaped; a non-blocking one
    // (PIDFD_NONBLOCK, or set so by other code) fails waitid with EAGAIN in that moment.
    // Blocking, waitid waits it out.
    if (errno == EAGAIN) {
      const int flags = fcntl(fd_, F_GETFL);
      if (flags >= 0 && (flags & O_NONBLOCK) && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0) {
        continue;
      }
    }
    if (errno != EINTR) return systemError("waitid", errno);
  }
  return ChildExit{info.si_code, info.si_status};
}

void Task::onDone(std::function<void()> f) {
  if (done()) {
    f();
  } else {
    h_.promise().onDone = std::move(f);
  }
}

}  // namespace replybot
