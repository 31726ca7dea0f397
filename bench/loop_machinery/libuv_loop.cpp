// The loop machinery benchmark on libuv: the run as a state machine of callbacks, each step's
// handle closed (asynchronously, as libuv requires) before the run's memory is freed.
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "loop_machinery/workload.h"

namespace replybot::bench::loop {
namespace {

// Declared ahead because Run holds a pointer to it, which is how the static callbacks get back to
// the loop and the multi handle.
class UvMachinery;

// One run: spawn -> pipe to its end -> pidfd -> exchange -> done.
struct Run {
  UvMachinery* m = nullptr;
  Clock::time_point startedAt;
  uv_timer_t limit;
  uv_poll_t pipe;
  uv_poll_t exit;
  StartedProcess child;
  int out = -1;
  // Goes up with each handle start(), onPipe() opens and down in closed(). The limit timer is
  // counted from start() until finish(), so closing pipe or exit on the way cannot bring the count
  // to zero.
  int openHandles = 0;  // freed when the last close callback has run
  bool ok = false;
  bool expired = false;
  std::string text, reply;
  CURL* easy = nullptr;
};

// Libuv callbacks move each Run to its next step, while libcurl's socket and timer callbacks are
// mapped onto handles of the same loop. finish() starts the replacement runs, so run() just turns
// the loop until the batch is done.
class UvMachinery final : public Machinery {
 public:
  explicit UvMachinery(const Workload& work) : work_(work) {
    uv_loop_init(&loop_);
    uv_timer_init(&loop_, &curlTimer_);
    curlTimer_.data = this;
    multi_ = curl_multi_init();
    Workload::configure(multi_, 4096);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onCurlTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  // The multi handle goes first, since its cleanup can still call onSocket() and onCurlTimer(),
  // which use the loop and curlTimer_. The loop then runs until the pending close callbacks are
  // through, because uv_loop_close() refuses a loop with open handles.
  ~UvMachinery() override {
    curl_multi_cleanup(multi_);
    uv_close(reinterpret_cast<uv_handle_t*>(&curlTimer_), nullptr);
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }
  // libuv and libcurl hold this object's address, so it must not be copied or moved.
  UvMachinery(const UvMachinery&) = delete;
  UvMachinery& operator=(const UvMachinery&) = delete;

  void run(Batch& batch) override {
    batch_ = &batch;
    startMore();
    while (!batch.done()) uv_run(&loop_, UV_RUN_ONCE);
    uv_run(&loop_, UV_RUN_NOWAIT);  // the last runs' close callbacks
  }

 private:
  // With 2 in flight and 5 in total, the first call starts two runs and stops at 2 - 0 < 2; each
  // finish() then makes room for one more.
  void startMore() {
    while (batch_->wantsStart()) {
      auto* r = new Run;
      r->m = this;
      r->startedAt = batch_->started();
      start(r);
    }
  }

  static void closed(uv_handle_t* h) {
    auto* r = static_cast<Run*>(h->data);
    if (--r->openHandles == 0) delete r;
  }
  static void closeHandle(Run* r, uv_handle_t* h) {
    h->data = r;
    uv_close(h, closed);
  }

  void start(Run* r) {
    uv_timer_init(&loop_, &r->limit);
    r->limit.data = r;
    ++r->openHandles;
    uv_timer_start(
        &r->limit, [](uv_timer_t* t) { static_cast<Run*>(t->data)->expired = true; },
        std::chrono::milliseconds(kRunLimit).count(), 0);
    // ok is still false here, so a failed spawn is counted as a failed run, with the limit timer
    // as its one open handle.
    if (work_.spawn(r->child, r->out) != 0) return finish(r);
    uv_poll_init(&loop_, &r->pipe, r->out);
    r->pipe.data = r;
    ++r->openHandles;
    uv_poll_start(&r->pipe, UV_READABLE, onPipe);
  }

  static void onPipe(uv_poll_t* p, int, int) {
    auto* r = static_cast<Run*>(p->data);
    char buf[4096];
    for (;;) {
      const ssize_t n = read(r->out, buf, sizeof buf);
      if (n > 0) {
        // A total of exactly 1048576 bytes is still kept; the chunk that would pass it is dropped
        // and reading ends, but the run goes on to wait for the exit.
        if (r->text.size() + static_cast<std::size_t>(n) > kMaxChildOutput) break;
        r->text.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        return;  // still polled
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    // Polling stops before the descriptor is closed, so libuv does not watch a number that the
    // system may hand out again.
    uv_poll_stop(p);
    closeHandle(r, reinterpret_cast<uv_handle_t*>(p));
    close(r->out);
    uv_poll_init(&r->m->loop_, &r->exit, r->child.pidFd);
    r->exit.data = r;
    ++r->openHandles;
    uv_poll_start(&r->exit, UV_READABLE, onExit);
  }

  static void onExit(uv_poll_t* p, int, int) {
    auto* r = static_cast<Run*>(p->data);
    // Reaping goes through the pidfd, so it has to come before the close below.
    r->ok = Workload::reap(r->child);
    uv_poll_stop(p);
    closeHandle(r, reinterpret_cast<uv_handle_t*>(p));
    close(r->child.pidFd);
    // r becomes the handle's private pointer, by which act() finds the run again.
    r->easy = r->m->work_.newExchange(&r->reply, r);
    r->m->check(curl_multi_add_handle(r->m->multi_, r->easy));
  }

  void exchanged(Run* r, CURLcode result) {
    // succeeded() stands first so that it reads the status, and reports a failure, even when the
    // child had already failed. It also needs the easy handle, which is freed below.
    r->ok = Workload::succeeded(r->easy, result) && r->ok && !r->expired;
    curl_multi_remove_handle(multi_, r->easy);
    curl_easy_cleanup(r->easy);
    finish(r);
  }

  void finish(Run* r) {
    uv_timer_stop(&r->limit);
    // The end is recorded before startMore(), as wantsStart() counts the runs still in flight. r
    // stays valid throughout, because closed() runs from a later turn of the loop.
    batch_->finished(r->startedAt, r->ok);
    closeHandle(r, reinterpret_cast<uv_handle_t*>(&r->limit));
    startMore();
  }

  // libcurl's sockets, each on a poll handle of its own.
  struct Socket {
    uv_poll_t poll;
    curl_socket_t fd;
    UvMachinery* m;
  };

  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void* assigned) {
    auto* m = static_cast<UvMachinery*>(self);
    auto* sock = static_cast<Socket*>(assigned);
    if (what == CURL_POLL_REMOVE) {
      if (sock != nullptr) {
        uv_poll_stop(&sock->poll);
        // The Socket contains the handle, so its memory must last until libuv's close callback.
        // This also keeps it alive when curl drops the socket from within that socket's own poll
        // callback.
        uv_close(reinterpret_cast<uv_handle_t*>(&sock->poll),
                 [](uv_handle_t* h) { delete static_cast<Socket*>(h->data); });
        curl_multi_assign(m->multi_, s, nullptr);
      }
      return 0;
    }
    if (sock == nullptr) {
      sock = new Socket{{}, s, m};
      uv_poll_init_socket(&m->loop_, &sock->poll, s);
      sock->poll.data = sock;
      curl_multi_assign(m->multi_, s, sock);
    }
    // CURL_POLL_INOUT has both bits set and so gives UV_READABLE | UV_WRITABLE. Starting an active
    // poll handle again replaces its event mask.
    const int events =
        ((what & CURL_POLL_IN) ? UV_READABLE : 0) | ((what & CURL_POLL_OUT) ? UV_WRITABLE : 0);
    uv_poll_start(&sock->poll, events, [](uv_poll_t* p, int status, int ev) {
      auto* so = static_cast<Socket*>(p->data);
      const int flags = status < 0 ? CURL_CSELECT_ERR
                                   : ((ev & UV_READABLE) ? CURL_CSELECT_IN : 0) |
                                         ((ev & UV_WRITABLE) ? CURL_CSELECT_OUT : 0);
      so->m->act(so->fd, flags);
    });
    return 0;
  }

  // A negative ms deletes the timer. Even 0 goes through the loop, so curl_multi_socket_action()
  // is not entered from inside curl's own callback.
  static int onCurlTimer(CURLM*, long ms, void* self) {
    auto* m = static_cast<UvMachinery*>(self);
    if (ms < 0) {
      uv_timer_stop(&m->curlTimer_);
    } else {
      uv_timer_start(
          &m->curlTimer_,
          [](uv_timer_t* t) { static_cast<UvMachinery*>(t->data)->act(CURL_SOCKET_TIMEOUT, 0); },
          static_cast<std::uint64_t>(ms), 0);
    }
    return 0;
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    check(curl_multi_socket_action(multi_, fd, flags, &running));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Run* r = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
      // The result is passed by value because msg is invalid once exchanged() removes the easy
      // handle.
      exchanged(r, msg->data.result);
    }
  }
  void check(CURLMcode rc) {
    if (rc != CURLM_OK) {
      std::fprintf(stderr, "libuv: %s\n", curl_multi_strerror(rc));
      std::exit(1);
    }
  }

  const Workload& work_;
  uv_loop_t loop_;
  uv_timer_t curlTimer_;
  CURLM* multi_;
  Batch* batch_ = nullptr;
};

}  // namespace
}  // namespace replybot::bench::loop

int main() {
  using namespace replybot::bench::loop;
  return variantMain([](const Workload& w) { return std::make_unique<UvMachinery>(w); });
}
