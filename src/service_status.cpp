/*
 * Tells the service manager how the daemon is doing, from a thread of its own that sends watchdog
 * pings and status lines. Other code reports in through heartbeat(), which stores an atomic time,
 * and through the listener calls, which change state under mu_. The loop wakes when the next ping
 * or status is due, pings only while the last heartbeat is recent, and sends a status only when
 * its text has changed. The destructor wakes the thread and joins it.
 */
#include "service_status.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

namespace replybot {
namespace {

std::string localStamp(time_t when) {
  struct tm local;
  localtime_r(&when, &local);
  char text[32];
  const std::size_t n = strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, n);
}

}  // namespace

// Control bytes become spaces because a newline in a notify datagram would begin another
// assignment.
std::string statusLine(std::string_view text) {
  std::string line;
  line.reserve(std::min(text.size(), kMaxStatusBytes));
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    line.push_back(b < 0x20 || b == 0x7F ? ' ' : c);
  }
  if (line.size() > kMaxStatusBytes) {
    // line[cut] is the first byte dropped. If a three-byte character starts at kMaxStatusBytes -
    // 1, cut steps back one to its lead byte and the whole character goes.
    std::size_t cut = kMaxStatusBytes;
    // Back to a character's start: UTF-8 continuation bytes are 10xxxxxx.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  return line;
}

// Construction counts as the first heartbeat, so pings can go out before heartbeat() is first
// called.
ServiceStatus::ServiceStatus(Options options)
    : options_(std::move(options)), lastBeat_(Clock::now().time_since_epoch().count()) {}

ServiceStatus::~ServiceStatus() {
  {
    // Set under mu_, so the change cannot fall between the loop's check of stopping_ and its wait,
    // where the wake-up would be lost.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Status ServiceStatus::start() {
  try {
    thread_ = std::thread(&ServiceStatus::loop, this);
  } catch (const std::system_error& e) {
    return Error(std::string("start the status thread: ") + e.what());
  }
  return {};
}

void ServiceStatus::heartbeat() noexcept {
  lastBeat_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

void ServiceStatus::listenerStarted() noexcept {
  std::lock_guard lock(mu_);
  started_ = true;
  lastStart_ = Clock::now();
}

void ServiceStatus::listenerFailed(const Error& why) noexcept {
  try {
    std::lock_guard lock(mu_);
    // Repeated failures keep the time of the first, so the status shows when the outage began.
    if (!down_) {
      down_ = true;
      downSince_ = time(nullptr);
    }
    lastFailure_ = Clock::now();
    why_ = why.text();
  } catch (...) {
    // Out of memory for the text: the status keeps the previous one.
  }
}

std::string ServiceStatus::statusText() {
  std::unique_lock lock(mu_);
  const auto now = Clock::now();
  // Up again once a listener started after the last failure has run for a while.
  if (down_ && started_ && lastStart_ > lastFailure_ &&
      now - lastStart_ >= options_.listenerSettle) {
    down_ = false;
  }
  if (down_) {
    return statusLine("not listening since " + localStamp(downSince_) + ": " + why_ +
                      "; starting the listener again every second");
  }
  if (!started_) return "";
  lock.unlock();
  return statusLine("answering as " + options_.username + ": " +
                    std::to_string(counts_.answered.load()) + " answered, " +
                    std::to_string(counts_.failed.load()) + " failed, " +
                    std::to_string(counts_.inFlight.load()) + " in flight");
}

void ServiceStatus::loop() {
  // Half the timeout, as sd_watchdog_enabled(3) advises: one ping lost or late is no restart.
  const auto pingEvery = std::chrono::duration_cast<Clock::duration>(options_.watchdogTimeout / 2);
  const bool pinging = pingEvery > Clock::duration::zero();
  if (!pinging && !options_.statusLines) return;
  auto nextPing = Clock::now();
  auto nextStatus = Clock::now();
  std::string shown;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Released for the round, as statusText() locks mu_ itself and a send should not hold up the
    // listener calls.
    lock.unlock();
    const auto now = Clock::now();
    try {
      if (pinging && now >= nextPing) {
        const auto beat = Clock::time_point(Clock::duration(lastBeat_.load()));
        // A stale heartbeat withholds the ping, so the manager's own timeout runs out on a stuck
        // daemon.
        if (now - beat <= options_.heartbeatStale) options_.send("WATCHDOG=1");
        nextPing = now + pingEvery;
      }
      if (options_.statusLines && now >= nextStatus) {
        std::string text = statusText();
        if (!text.empty() && text != shown) {
          options_.send("STATUS=" + text);
          shown = std::move(text);
        }
        nextStatus = now + options_.statusInterval;
      }
    } catch (...) {
      // Out of memory for a status line: the next round tries again.
    }
    auto next = options_.statusLines ? nextStatus : nextPing;
    if (pinging) next = std::min(next, nextPing);
    lock.lock();
    wake_.wait_until(lock, next, [&] { return stopping_; });
  }
}

}  // namespace replybot
