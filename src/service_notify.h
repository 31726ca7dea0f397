// Readiness, stopping, the watchdog and the status line, told to a service manager the way
// sd_notify(3) does: one datagram with the state ("READY=1", "STOPPING=1", "WATCHDOG=1",
// "STATUS=...") to the socket systemd names in NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <string_view>

namespace replybot {

// Takes NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID out of the environment, so that no child
// inherits them (a child that pinged would keep a stuck daemon alive), and keeps them for the
// calls below. Call once at start-up, before any thread starts.
void takeNotifySocket();

// Whether there is a service manager to tell anything.
bool hasNotifySocket();

// How often the service manager wants WATCHDOG=1 at the latest (WATCHDOG_USEC), when it wants
// it from this process (WATCHDOG_PID unset or ours) and there is a socket; zero otherwise.
std::chrono::microseconds watchdogTimeout();

// Sends `state` as one datagram; does nothing without a socket, and ignores a failed send.
// Safe from any thread once takeNotifySocket() has run.
void notifyServiceManager(std::string_view state);

}  // namespace replybot
