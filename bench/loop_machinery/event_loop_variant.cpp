// The loop machinery benchmark on the project's own event loop (common/event_loop.h): the
// same run as a Task, libcurl's sockets on IoWatches and its timer on a Timer. Beside the
// bench's minimal own loop (own_epoll.cpp), it shows what the general loop's extra work
// costs: a registration per wait, the watch and the timer behind std::function.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <list>

#include "common/event_loop.h"
#include "loop_machinery/workload.h"

namespace replybot::bench::loop {
namespace {

class CurlOnEventLoop {
 public:
  // An awaitable transfer that owns its easy handle. curl holds its address as the private
  // pointer, so it must stay in place until the transfer is over, here in the frame of the
  // awaiting coroutine.
  class Exchange {
   public:
    Exchange(CurlOnEventLoop& curl, const Workload& work, std::string* body)
        : curl_(curl), easy_(work.newExchange(body, this)) {}
    ~Exchange() {
      // The handle has to leave the multi handle before it is freed. This also covers a coroutine
      // destroyed in the middle of a transfer.
      curl_multi_remove_handle(curl_.multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
      // Stored before the transfer is added, so that act has a coroutine to resume whenever the
      // result arrives.
      waiter_ = h;
      curl_.check(curl_multi_add_handle(curl_.multi_, easy_));
    }
    bool await_resume() const noexcept { return Workload::succeeded(easy_, result_); }

   private:
    friend class CurlOnEventLoop;
    CurlOnEventLoop& curl_;
    CURL* easy_;
    CURLcode result_ = CURLE_OK;
    std::coroutine_handle<> waiter_;
  };

  CurlOnEventLoop(EventLoop& loop, long maxConnections)
      : loop_(loop),
        timer_(loop, [this] { act(CURL_SOCKET_TIMEOUT, 0); }),
        multi_(curl_multi_init()) {
    Workload::configure(multi_, maxConnections);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  ~CurlOnEventLoop() { curl_multi_cleanup(multi_); }
  CurlOnEventLoop(const CurlOnEventLoop&) = delete;
  CurlOnEventLoop& operator=(const CurlOnEventLoop&) = delete;

 private:
  struct Socket {
    // curl may drop the socket during act, and onSocket then deletes this very Socket, so the
    // callback must not use its captures after act returns. An event without any of the three
    // bits, such as a lone EPOLLHUP, passes 0, which leaves curl to test the socket itself.
    Socket(CurlOnEventLoop& c, curl_socket_t fd)
        : watch(c.loop_, [&c, fd](std::uint32_t ev) {
            c.act(fd, ((ev & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                          ((ev & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                          ((ev & EPOLLERR) ? CURL_CSELECT_ERR : 0));
          }) {}
    IoWatch watch;
  };

  // curl stores the Socket pointer for each descriptor and hands it back as assigned, so no map is
  // needed; it is null on the first call for a socket.
  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void* assigned) {
    auto& c = *static_cast<CurlOnEventLoop*>(self);
    auto* sock = static_cast<Socket*>(assigned);
    if (what == CURL_POLL_REMOVE) {
      // Freed at once: the loop drops this turn's events for it with the watch.
      delete sock;
      curl_multi_assign(c.multi_, s, nullptr);
      return 0;
    }
    if (sock == nullptr) {
      sock = new Socket(c, s);
      curl_multi_assign(c.multi_, s, sock);
    }
    // CURL_POLL_INOUT is 3, which has both the IN bit (1) and the OUT bit (2), so it becomes
    // EPOLLIN | EPOLLOUT.
    const std::uint32_t events =
        ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    // Runs for a new socket and for each change of interest. The -1 tells curl that the callback
    // failed, and curl then aborts the transfers of the multi handle.
    if (!sock->watch.start(s, events)) return -1;
    return 0;
  }

  // Only sets or cancels the timer. The call into curl comes from the timer's own callback, since
  // curl forbids it from inside this one.
  static int onTimer(CURLM*, long ms, void* self) {
    auto& c = *static_cast<CurlOnEventLoop*>(self);
    if (ms < 0) {
      c.timer_.cancel();
    } else {
      c.timer_.armAfter(std::chrono::milliseconds(ms));
    }
    return 0;
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    check(curl_multi_socket_action(multi_, fd, flags, &running));
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      Exchange* x = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &x);
      x->result_ = m->data.result;
      // The coroutine runs right here, up to its next suspension or its end, and may destroy x and
      // the easy handle on the way. The result is therefore stored first, and neither m nor x may
      // be touched afterwards. Taking waiter_ out with exchange prevents a second resume.
      if (auto h = std::exchange(x->waiter_, nullptr)) h.resume();
    }
  }
  void check(CURLMcode rc) {
    if (rc != CURLM_OK) {
      std::fprintf(stderr, "event loop: %s\n", curl_multi_strerror(rc));
      std::exit(1);
    }
  }

  EventLoop& loop_;
  Timer timer_;
  CURLM* multi_;
};

class EventLoopMachinery final : public Machinery {
 public:
  EventLoopMachinery(const Workload& work, std::unique_ptr<EventLoop> loop)
      : work_(work), loop_(std::move(loop)), curl_(*loop_, 4096) {}

  void run(Batch& batch) override {
    batch_ = &batch;
    startMore();
    while (!batch.done()) {
      if (auto s = loop_->turn(EventLoop::Clock::duration(-1)); !s) {
        std::fprintf(stderr, "event loop: %s\n", s.error().text().c_str());
        std::exit(1);
      }
    }
  }

 private:
  void startMore() {
    while (batch_->wantsStart()) {
      const auto it = runs_.insert(runs_.end(), oneRun());
      // The iterator stays valid while other runs come and go, because erasing from a std::list
      // leaves the other elements alone.
      it->onDone([this, it] { runs_.erase(it); });
    }
  }

  // A run, top to bottom.
  Task oneRun() {
    const Clock::time_point startedAt = batch_->started();
    bool expired = false;
    // The callback writes to a local of this frame, so expired is declared first and outlives the
    // timer. Expiry interrupts nothing; it only makes the run count as failed at the end.
    Timer limit(*loop_, [&expired] { expired = true; });
    limit.armAt(startedAt + kRunLimit);
    bool ok = false;
    StartedProcess child;
    int outFd = -1;
    if (work_.spawn(child, outFd) == 0) {
      const UniqueFd out(outFd), pidFd(child.pidFd);
      std::string text;
      char buf[4096];
      for (;;) {
        // Reads first and waits only on EAGAIN, so output that is already there costs no
        // registration with the loop. An interrupted read matches no branch below and is simply
        // tried again.
        const ssize_t n = read(out.get(), buf, sizeof buf);
        if (n > 0) {
          if (text.size() + static_cast<std::size_t>(n) > kMaxChildOutput) break;
          text.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
          if (!co_await loop_->readable(out.get())) break;
        } else if (n == 0 || errno != EINTR) {
          break;
        }
      }
      const Result<ChildExit> exit = co_await loop_->exited(pidFd.get());
      // An exit with status 3 fails on the status, and a child killed by a signal fails on the
      // code, which is then not CLD_EXITED.
      ok = exit && exit->code == CLD_EXITED && exit->status == 0;
      std::string reply;
      CurlOnEventLoop::Exchange exchange(curl_, work_, &reply);
      // Evaluated left to right: the exchange takes place even if the child failed, and expired is
      // read only after it, so a limit reached during the transfer counts too.
      ok = co_await exchange && ok && !expired;
    }
    limit.cancel();
    // Reported before startMore, so that the batch has counted this run when it is asked whether
    // another should start.
    batch_->finished(startedAt, ok);
    startMore();
  }

  const Workload& work_;
  std::unique_ptr<EventLoop> loop_;
  CurlOnEventLoop curl_;
  // Declared after loop_ and curl_, which the runs' frames refer to, so it is destroyed before
  // them.
  std::list<Task> runs_;
  Batch* batch_ = nullptr;
};

}  // namespace
}  // namespace replybot::bench::loop

int main() {
  using namespace replybot::bench::loop;
  return variantMain([](const Workload& w) -> std::unique_ptr<Machinery> {
    auto loop = replybot::EventLoop::create();
    if (!loop) {
      std::fprintf(stderr, "event loop: %s\n", loop.error().text().c_str());
      std::exit(1);
    }
    return std::make_unique<EventLoopMachinery>(w, std::move(loop).value());
  });
}
