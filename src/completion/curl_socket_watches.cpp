#include "completion/curl_socket_watches.h"

#include <sys/epoll.h>

#include <new>

namespace replybot {

int CurlSocketWatches::toSelect(std::uint32_t events) {
  int select = 0;
  // A hang-up is read as the end of the stream, so curl reads to see it; an error is given
  // both ways, so curl meets it on whichever it was waiting for.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) select |= CURL_CSELECT_IN;
  if (events & (EPOLLOUT | EPOLLERR)) select |= CURL_CSELECT_OUT;
  if (events & EPOLLERR) select |= CURL_CSELECT_ERR;
  return select;
}

Status CurlSocketWatches::change(curl_socket_t s, int what) {
  auto found = watches_.find(s);
  if (what == CURL_POLL_REMOVE) {
    if (found != watches_.end() && found->second->active()) {
      found->second->stop();
      try {
        removed_.push_back(s);
      } catch (const std::bad_alloc&) {
        // Left stopped in the map, harmless, until clear().
      }
    }
    return {};
  }
  std::uint32_t events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= EPOLLOUT;
  try {
    if (found == watches_.end()) {
      auto watch = std::make_unique<IoWatch>(
          loop_, [this, s](std::uint32_t ev) { handler_(s, toSelect(ev)); });
      found = watches_.emplace(s, std::move(watch)).first;
    }
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
  IoWatch& watch = *found->second;
  Status started = watch.start(s, events);
  if (!started && watch.active()) {
    // Modifying failed: the number is a new socket that curl never said it closed the old
    // one of. Registered afresh, it is watched as itself.
    watch.stop();
    started = watch.start(s, events);
  }
  return started;
}

void CurlSocketWatches::sweep(curl_socket_t inside) {
  std::size_t kept = 0;
  for (const curl_socket_t s : removed_) {
    if (s == inside) {
      removed_[kept++] = s;
      continue;
    }
    auto found = watches_.find(s);
    // Watched again since its removal (a new socket with its number): kept.
    if (found != watches_.end() && !found->second->active()) watches_.erase(found);
  }
  removed_.resize(kept);
}

void CurlSocketWatches::removeAll() {
  for (const auto& [s, w] : watches_) (void)change(s, CURL_POLL_REMOVE);
}

std::size_t CurlSocketWatches::watched() const {
  std::size_t n = 0;
  for (const auto& [s, w] : watches_) n += w->active() ? 1 : 0;
  return n;
}

}  // namespace replybot
