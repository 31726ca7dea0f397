// Readiness and stopping, told to a service manager the way sd_notify(3) does: one datagram
// with the state ("READY=1", "STOPPING=1") to the socket systemd names in NOTIFY_SOCKET.
#pragma once

#include <string_view>

namespace replybot {

// Takes NOTIFY_SOCKET out of the environment, so that no child inherits it, and keeps it for
// notifyServiceManager(). Call once at start-up, before any thread starts.
void takeNotifySocket();

// Sends `state` as one datagram; does nothing without a socket, and ignores a failed send.
// Safe from any thread once takeNotifySocket() has run.
void notifyServiceManager(std::string_view state);

}  // namespace replybot
