// curl's sockets on an EventLoop: one IoWatch per socket a multi handle asks about
// (CURLMOPT_SOCKETFUNCTION), its events changed as curl asks, stopped at CURL_POLL_REMOVE.
//
// curl asks from inside curl_multi_socket_action, so often from inside the handler of the
// very watch it removes, and it may remove a socket and add one with the same number (a
// connection closed, the next one opened) within that one call. So a removed watch is only
// stopped, which also keeps any event of the current turn from reaching it; sweep() frees it
// later, never while its own handler runs, unless its number is watched again by then. Internal to
// the completion module.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "common/event_loop.h"

namespace replybot {

class CurlSocketWatches {
 public:
  // Gets each event of a watched socket as curl_multi_socket_action's CURL_CSELECT_* bits.
  using Handler = std::function<void(curl_socket_t s, int select)>;
  CurlSocketWatches(EventLoop& loop, Handler handler) : loop_(loop), handler_(std::move(handler)) {}
  CurlSocketWatches(const CurlSocketWatches&) = delete;
  CurlSocketWatches& operator=(const CurlSocketWatches&) = delete;

  // What curl asks for `s`: CURL_POLL_IN, _OUT, _INOUT or _REMOVE. Fails when the loop does
  // not take the socket (curl is then told so, and its call fails).
  Status change(curl_socket_t s, int what);
  // Frees the watches of removed sockets, but that of `inside` (the socket whose handler is
  // running, if any), which stays for a later sweep.
  void sweep(curl_socket_t inside = CURL_SOCKET_BAD);
  // Stops every watch, as if curl removed each socket.
  void removeAll();
  // Sockets watched now.
  std::size_t watched() const;

  // epoll's events as curl's CURL_CSELECT_* bits.
  static int toSelect(std::uint32_t events);

 private:
  EventLoop& loop_;
  Handler handler_;
  std::unordered_map<curl_socket_t, std::unique_ptr<IoWatch>> watches_;
  std::vector<curl_socket_t> removed_;
};

}  // namespace replybot
