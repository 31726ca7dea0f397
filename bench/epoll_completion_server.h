// The completion stand-in of the end-to-end benchmark: plain HTTP/1.1 on loopback, one thread
// on epoll, keep-alive, every request answered with the same reply. It costs a small, fixed
// amount per request, the same whichever process the bench measures, so that the figures
// are the measured process's and not the server's. (The tests' scripted server runs a thread
// per connection and records every request.)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace replybot::bench {

class EpollCompletionServer {
 public:
  // Listens on 127.0.0.1 at a free port and serves `replyBody` (status 200, JSON) to every
  // request. Exits the bench with a message if the socket cannot be set up.
  explicit EpollCompletionServer(std::string replyBody);
  ~EpollCompletionServer();
  EpollCompletionServer(const EpollCompletionServer&) = delete;
  EpollCompletionServer& operator=(const EpollCompletionServer&) = delete;

  std::string baseUrl() const;  // "http://127.0.0.1:<port>"
  std::size_t connectionsAccepted() const { return accepted_.load(); }
  std::size_t requests() const { return requests_.load(); }
  // The body of the first request served, once there has been one.
  std::string firstBody() const;

  // While holding, complete requests wait unanswered (memory with runs in flight).
  void hold();
  std::size_t held() const;
  bool waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const;
  // Answers every held request and stops holding.
  void release();

 private:
  struct Conn;
  void run();
  void serve(Conn& c);
  void answer(Conn& c, std::size_t n);
  void flush(Conn& c);
  void drop(Conn& c);
  void wake() const;

  std::string reply_;  // status line, headers and body
  int listenFd_ = -1, epollFd_ = -1, wakeFd_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0}, requests_{0};
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string firstBody_;
  bool holding_ = false;
  bool releaseAsked_ = false;
  std::size_t held_ = 0;

  std::thread thread_;
};

}  // namespace replybot::bench
