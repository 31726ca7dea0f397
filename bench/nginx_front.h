// nginx from Debian in front of the epoll completion stand-in, as a completion service's
// HTTPS proxy would be: one plain HTTP/1.1 listener and one TLS listener with HTTP/2, both on
// 127.0.0.1 at ports the system picked, with a certificate made for the run. It runs as the
// current user from a folder of its own (config, pid file, logs, temp paths) in the
// foreground as a child of the bench, stopped and reaped by the destructor. Every request is
// logged with its connection's serial number and whether its TLS session was resumed, so a
// burst's connections, those it opened and its full handshakes can be counted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace replybot::bench {

class NginxFront {
 public:
  // Dies (exits the bench) when nginx cannot start. `dir` must exist and hold the CA file,
  // the server certificate and key as written by the tests' certificate maker.
  NginxFront(const std::string& dir, const std::string& certFile, const std::string& keyFile,
             std::uint16_t upstreamPort);
  ~NginxFront();
  NginxFront(const NginxFront&) = delete;
  NginxFront& operator=(const NginxFront&) = delete;

  std::string plainUrl() const;  // "http://127.0.0.1:<port>"
  std::string tlsUrl() const;    // "https://127.0.0.1:<port>"

  struct Counts {
    std::size_t requests = 0;
    std::size_t connections = 0;     // distinct connections the requests came on
    std::size_t newConnections = 0;  // of those, the ones no earlier request came on
    std::size_t fullHandshakes = 0;  // of those, TLS ones whose session was not resumed
  };
  // What the access log holds from byte `from` on; mark() is where it ends now.
  Counts countSince(std::size_t from) const;
  std::size_t mark() const;

 private:
  std::string dir_;
  std::uint16_t plainPort_ = 0;
  std::uint16_t tlsPort_ = 0;
  pid_t pid_ = -1;
};

}  // namespace replybot::bench
