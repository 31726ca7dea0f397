#include "epoll_completion_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace replybot::bench {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "e2e bench: completion stand-in: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// A request's head may not grow past this: a client that sends more is broken, not slow.
constexpr std::size_t kMaxHead = 64 * 1024;

// Content-Length of a request head (up to and without the blank line); 0 if it has none.
std::size_t contentLength(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    if (head.size() - at >= kName.size() &&
        strncasecmp(head.data() + at, kName.data(), kName.size()) == 0) {
      return std::strtoull(head.data() + at + kName.size(), nullptr, 10);
    }
  }
  return 0;
}

bool expectsContinue(std::string_view head) {
  constexpr std::string_view kName = "\r\nexpect: 100-continue";
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    if (head.size() - at >= kName.size() &&
        strncasecmp(head.data() + at, kName.data(), kName.size()) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct EpollCompletionServer::Conn {
  int fd = -1;
  std::string in, out;
  std::size_t held = 0;       // requests read and not yet answered
  bool continueSent = false;  // for the request at the front of `in`
  bool wantsOut = false;      // EPOLLOUT armed
  bool closed = false;
};

EpollCompletionServer::EpollCompletionServer(std::string replyBody) {
  reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(replyBody.size()) + "\r\n\r\n" + replyBody;
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 4096) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("listen");
  }
  port_ = ntohs(addr.sin_port);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) die("epoll");
  // The listener and the wake-up carry their own descriptor as data; connections a Conn*.
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = static_cast<std::uint64_t>(listenFd_);
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.u64 = static_cast<std::uint64_t>(wakeFd_);
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { run(); });
}

EpollCompletionServer::~EpollCompletionServer() {
  stop_ = true;
  wake();
  thread_.join();
  close(listenFd_);
  close(epollFd_);
  close(wakeFd_);
}

std::string EpollCompletionServer::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string EpollCompletionServer::firstBody() const {
  std::lock_guard lock(mu_);
  return firstBody_;
}

void EpollCompletionServer::hold() {
  std::lock_guard lock(mu_);
  holding_ = true;
}

std::size_t EpollCompletionServer::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool EpollCompletionServer::waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

void EpollCompletionServer::release() {
  {
    std::lock_guard lock(mu_);
    holding_ = false;
    releaseAsked_ = true;
    held_ = 0;  // answered as soon as the server's thread sees the wake-up
  }
  wake();
}

void EpollCompletionServer::wake() const {
  const std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void EpollCompletionServer::run() {
  std::vector<Conn*> conns;  // every open connection, for release and the end
  std::vector<epoll_event> events(256);
  while (!stop_) {
    const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
      if (data == static_cast<std::uint64_t>(wakeFd_)) {
        std::uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
        bool release = false;
        {
          std::lock_guard lock(mu_);
          std::swap(release, releaseAsked_);
        }
        if (!release) continue;
        for (Conn* c : conns) {
          if (c->closed || c->held == 0) continue;
          answer(*c, std::exchange(c->held, 0));
          serve(*c);  // requests that arrived behind the held one
        }
      } else if (data == static_cast<std::uint64_t>(listenFd_)) {
        for (;;) {
          const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;  // EAGAIN, or out of descriptors: the rest wait in the backlog
          const int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          auto* c = new Conn{};
          c->fd = fd;
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.ptr = c;
          epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
          conns.push_back(c);
          ++accepted_;
        }
      } else {
        Conn& c = *static_cast<Conn*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c.closed) continue;
        if (events[static_cast<std::size_t>(i)].events & EPOLLOUT) flush(c);
        if (!c.closed) serve(c);
      }
    }
    // Connections closed in this round are freed once no event of the round can name them.
    std::erase_if(conns, [](Conn* c) {
      if (!c->closed) return false;
      delete c;
      return true;
    });
  }
  for (Conn* c : conns) {
    if (!c->closed) close(c->fd);
    delete c;
  }
}

// Reads what is there and answers every complete request in it, unless holding.
void EpollCompletionServer::serve(Conn& c) {
  char buf[65536];
  for (;;) {
    const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
    if (r > 0) {
      c.in.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      drop(c);
      return;
    }
    if (errno == EAGAIN) break;
  }
  while (c.held == 0) {
    const std::size_t headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      if (c.in.size() > kMaxHead) drop(c);
      return;
    }
    const std::string_view head(c.in.data(), headEnd);
    const std::size_t total = headEnd + 4 + contentLength(head);
    if (c.in.size() < total) {
      if (!c.continueSent && expectsContinue(head)) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        c.continueSent = true;
        flush(c);
      }
      return;
    }
    ++requests_;
    bool holdIt;
    {
      std::lock_guard lock(mu_);
      if (firstBody_.empty()) firstBody_ = c.in.substr(headEnd + 4, total - headEnd - 4);
      holdIt = holding_;
      if (holdIt) ++held_;
    }
    c.in.erase(0, total);
    c.continueSent = false;
    if (holdIt) {
      c.held = 1;
      cv_.notify_all();
      return;
    }
    answer(c, 1);
    if (c.closed) return;
  }
}

void EpollCompletionServer::answer(Conn& c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) c.out += reply_;
  flush(c);
}

void EpollCompletionServer::flush(Conn& c) {
  while (!c.out.empty()) {
    const ssize_t w = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (w > 0) {
      c.out.erase(0, static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) break;
    drop(c);
    return;
  }
  const bool wantsOut = !c.out.empty();
  if (wantsOut == c.wantsOut) return;
  c.wantsOut = wantsOut;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (wantsOut ? EPOLLOUT : 0u);
  ev.data.ptr = &c;
  epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.fd, &ev);
}

void EpollCompletionServer::drop(Conn& c) {
  if (c.closed) return;
  if (c.held != 0) {
    std::lock_guard lock(mu_);
    held_ -= std::min(held_, c.held);
  }
  c.closed = true;
  // Out of the epoll set before the close: a process being spawned meanwhile holds a copy of
  // the descriptor until its exec, and while it does, the close alone would leave the socket
  // in the set, its events naming a Conn that is freed at the end of the round.
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
  close(c.fd);
}

}  // namespace replybot::bench
