// Debian's nginx as a local HTTPS front with HTTP/2, for the tests that need a real HTTP/2
// server: its stream limit, and what it does after a set number of requests on a connection.
// It runs as the current user from a temporary folder of its own (config, pid file, logs, temp
// paths), in the foreground as a child of the test, and is stopped and reaped by the
// destructor. It either answers every request itself with a fixed JSON body, or passes it on
// to a plain HTTP upstream (the local HTTP stand-in). Every request is logged with the serial
// number of its connection, so the connections a burst used can be counted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace replybot::testing {

struct NginxSettings {
  std::string certFile;
  std::string keyFile;
  // Passed on to http://127.0.0.1:<port> when set; otherwise answered with `body`.
  std::optional<std::uint16_t> upstreamPort;
  std::string body;
  // nginx's own defaults are 128 and 1000.
  unsigned maxConcurrentStreams = 128;
  unsigned keepaliveRequests = 1000;
};

class LocalNginx {
 public:
  // Where the nginx binary is, or an error that says why there is none.
  static Result<std::string> binary();
  static Result<std::unique_ptr<LocalNginx>> start(const NginxSettings& settings);
  ~LocalNginx();
  LocalNginx(const LocalNginx&) = delete;
  LocalNginx& operator=(const LocalNginx&) = delete;

  std::string baseUrl() const;  // "https://127.0.0.1:<port>"
  std::size_t requests() const;
  // Distinct connections that requests came on.
  std::size_t connections() const;

 private:
  LocalNginx() = default;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace replybot::testing
