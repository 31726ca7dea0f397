// The loop machinery benchmark on Asio with C++20 coroutines (co_await), built twice: against
// standalone Asio and, with LOOP_BENCH_BOOST, against Boost.Asio. One io_context on one
// thread (concurrency hint 1: no locking inside).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#if defined(LOOP_BENCH_BOOST)
#include <boost/asio.hpp>
namespace net = boost::asio;
using ErrorCode = boost::system::error_code;
constexpr const char* kName = "boost.asio";
#else
#include <asio.hpp>
namespace net = asio;
using ErrorCode = asio::error_code;
constexpr const char* kName = "asio";
#endif

#include "loop_machinery/workload.h"

namespace replybot::bench::loop {
namespace {

using net::awaitable;
using net::redirect_error;
using net::use_awaitable;
using Descriptor = net::posix::stream_descriptor;

// libcurl's multi handle on the io_context: each socket a descriptor that curl still owns
// (released, never closed, when curl lets go of it), one timer.
class CurlOnAsio {
 public:
  // One exchange: the coroutine waits on a timer that never expires, cancelled when curl
  // reports the transfer done (the usual Asio idiom for a one-shot signal).
  struct Exchange {
    explicit Exchange(net::io_context& io) : signal(io, net::steady_timer::time_point::max()) {}
    net::steady_timer signal;
    CURLcode result = CURLE_OK;
  };

  CurlOnAsio(net::io_context& io, long maxConnections)
      : io_(io), timer_(io), multi_(curl_multi_init()) {
    Workload::configure(multi_, maxConnections);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  // The cleanup can still call onSocket for connections it closes, so it runs in the destructor's
  // body, while sockets_ and timer_ exist.
  ~CurlOnAsio() { curl_multi_cleanup(multi_); }
  // curl keeps this object's address as the data of both callbacks, so it must stay where it was
  // built.
  CurlOnAsio(const CurlOnAsio&) = delete;
  CurlOnAsio& operator=(const CurlOnAsio&) = delete;

  // x lives in the coroutine frame and curl carries its address as the easy handle's private
  // pointer. act finds it there, stores the result and cancels the signal, which resumes the
  // coroutine here.
  awaitable<bool> exchange(const Workload& work, std::string& body) {
    Exchange x(io_);
    CURL* easy = work.newExchange(&body, &x);
    check(curl_multi_add_handle(multi_, easy));
    ErrorCode ec;
    // The normal end of this wait is a cancellation, which sets ec; redirect_error keeps that from
    // being thrown, and the outcome is read from x.result instead. No handler runs between adding
    // the transfer and starting the wait, so the cancel cannot come too early.
    co_await x.signal.async_wait(redirect_error(use_awaitable, ec));
    const bool ok = Workload::succeeded(easy, x.result);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
    co_return ok;
  }

 private:
  // Shared between the map and the handlers of pending waits, so a handler that runs after curl
  // has let go of the socket still finds valid memory and can see gone.
  struct Socket {
    Socket(net::io_context& io, curl_socket_t s) : d(io, s), fd(s) {}
    Descriptor d;
    curl_socket_t fd;
    int want = 0;
    bool reading = false, writing = false, gone = false;
  };

  static int onSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    auto& c = *static_cast<CurlOnAsio*>(self);
    auto it = c.sockets_.find(s);
    if (what == CURL_POLL_REMOVE) {
      if (it != c.sockets_.end()) {
        // Set before the cancel because a wait that has already completed keeps its success code.
        // Without the flag its handler would report a descriptor that curl has dropped and whose
        // number may be in use again.
        it->second->gone = true;
        it->second->d.cancel();
        (void)it->second->d.release();  // curl closes it
        c.sockets_.erase(it);
      }
      return 0;
    }
    if (it == c.sockets_.end()) {
      it = c.sockets_.emplace(s, std::make_shared<Socket>(c.io_, s)).first;
    }
    it->second->want = what;
    c.arm(it->second);
    return 0;
  }

  // Keeps at most one wait pending per direction. Waits are one-shot, so each handler arms again
  // after curl has acted, and by then want may have changed. A direction that curl no longer wants
  // is not cancelled: its pending wait can fire once more and is then not renewed.
  void arm(const std::shared_ptr<Socket>& s) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->d.async_wait(Descriptor::wait_read, [this, s](const ErrorCode& ec) {
        // Cleared before act, since curl may call onSocket from inside it and arm the socket
        // again; the arm call below then finds reading set and adds no second wait.
        s->reading = false;
        if (ec || s->gone) return;
        act(s->fd, CURL_CSELECT_IN);
        if (!s->gone) arm(s);
      });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->d.async_wait(Descriptor::wait_write, [this, s](const ErrorCode& ec) {
        s->writing = false;
        if (ec || s->gone) return;
        act(s->fd, CURL_CSELECT_OUT);
        if (!s->gone) arm(s);
      });
    }
  }

  // A negative ms means curl wants no timer. Even 0 goes through the timer, because curl must not
  // be entered again from its own callback.
  static int onTimer(CURLM*, long ms, void* self) {
    auto& c = *static_cast<CurlOnAsio*>(self);
    c.timer_.cancel();
    if (ms >= 0) {
      c.timer_.expires_after(std::chrono::milliseconds(ms));
      c.timer_.async_wait([&c](const ErrorCode& ec) {
        if (!ec) c.act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    check(curl_multi_socket_action(multi_, fd, flags, &running));
    int queued = 0;
    // One call to curl can finish several transfers, so the queue is emptied. Cancelling a signal
    // only queues the coroutine's resumption, so no easy handle is removed while this loop still
    // reads its message.
    while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      Exchange* x = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &x);
      x->result = m->data.result;
      x->signal.cancel();
    }
  }
  void check(CURLMcode rc) {
    if (rc != CURLM_OK) {
      std::fprintf(stderr, "%s: %s\n", kName, curl_multi_strerror(rc));
      std::exit(1);
    }
  }

  net::io_context& io_;
  net::steady_timer timer_;
  CURLM* multi_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
};

class AsioMachinery final : public Machinery {
 public:
  explicit AsioMachinery(const Workload& work) : work_(work), io_(1), curl_(io_, 4096) {}

  void run(Batch& batch) override {
    batch_ = &batch;
    startMore();
    while (!batch.done()) {
      // A return of 0 means the io_context ran out of work and stopped; without the restart, later
      // calls would return at once.
      if (io_.run_one() == 0) io_.restart();
    }
    // Runs the handlers that are already due, such as that of the last run's cancelled limit, so
    // they do not spill into the next batch.
    io_.poll();
  }

 private:
  void startMore() {
    while (batch_->wantsStart()) net::co_spawn(io_, oneRun(batch_->started()), net::detached);
  }

  // A run, top to bottom.
  awaitable<void> oneRun(Clock::time_point startedAt) {
    // Armed and cancelled like every run's limit; its handler may run after the frame is
    // gone, so it touches nothing, and expiry is read from the clock.
    net::steady_timer limit(io_, startedAt + kRunLimit);
    limit.async_wait([](const ErrorCode&) {});
    bool ok = false;
    StartedProcess child;
    int out = -1;
    if (work_.spawn(child, out) == 0) {
      ErrorCode ec;
      {
        // The inner scope closes the pipe before the wait for the exit, so that a child cut off at
        // the output limit is not left blocked on a full pipe.
        Descriptor pipe(io_, out);  // owns it now
        std::string text;
        char buf[4096];
        for (;;) {
          const std::size_t n =
              co_await pipe.async_read_some(net::buffer(buf), redirect_error(use_awaitable, ec));
          if (ec && ec != net::error::eof)
            std::fprintf(stderr, "run: read: %s\n", ec.message().c_str());
          // The chunk that would pass the limit is dropped whole. Neither this nor a read error
          // fails the run by itself: ok comes from the child's exit and the exchange.
          if (ec || text.size() + n > kMaxChildOutput) break;
          text.append(buf, n);
        }
      }
      {
        // A pidfd becomes readable when its process ends, so the reap that follows has an exit to
        // collect.
        Descriptor exit(io_, child.pidFd);
        co_await exit.async_wait(Descriptor::wait_read, redirect_error(use_awaitable, ec));
        ok = Workload::reap(child);
      }
      std::string reply;
      // The exchange stands left of && so that it takes place even after a child that failed.
      ok = co_await curl_.exchange(work_, reply) && ok;
    }
    limit.cancel();
    ok = ok && Clock::now() < startedAt + kRunLimit;
    batch_->finished(startedAt, ok);
    startMore();
  }

  const Workload& work_;
  // Declared before curl_, which keeps a reference to it and has to be destroyed first.
  net::io_context io_;
  CurlOnAsio curl_;
  Batch* batch_ = nullptr;
};

}  // namespace
}  // namespace replybot::bench::loop

int main() {
  using namespace replybot::bench::loop;
  return variantMain([](const Workload& w) { return std::make_unique<AsioMachinery>(w); });
}
