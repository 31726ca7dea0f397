// A small scripted HTTP/1.1 (optionally HTTPS) server on 127.0.0.1: the stand-in completion
// service of the tests, the benchmarks and the demo.
//
// Each accepted connection is served on its own thread: requests are read one after another
// (request line, headers, Content-Length body) and each is handed to the test's handler,
// which returns the reply to play back: bytes to write, in pieces with optional pauses, then
// keep the connection, close it, or hang. Every request is recorded before its handler
// runs, so a test can wait for requests that are still being answered.
//
// stop() (also run by the destructor) unblocks everything that waits: pauses, hangs, held
// replies and blocked reads, and joins every thread. Handlers must not block on their own;
// a reply that should wait uses `holdUntilReleased` or a pause, which stop() interrupts.
//
// A peer that hangs up mid-reply does not kill the test: the server's threads block SIGPIPE
// (only they do; the process's disposition stays as it was, and children inherit neither).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/result.h"

namespace replybot::testing {

struct HttpRequest {
  std::size_t connection = 0;  // which accepted connection it came on, 1 for the first
  std::string method;
  std::string target;  // as sent, e.g. "/v1/engines/davinci/completions"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpReply {
  enum class After { kKeepAlive, kClose, kHang };
  struct Piece {
    std::chrono::milliseconds pauseBefore{0};
    std::string bytes;
    // When > 0: `bytes` is written again and again until this many bytes of it have gone out
    // (the last copy cut short there).
    std::size_t repeatUpTo = 0;
  };

  std::vector<Piece> pieces;
  After after = After::kKeepAlive;
  // Wait for releaseHeld() before writing anything (counted by held()).
  bool holdUntilReleased = false;

  // A whole response with a Content-Length matching `body`. `headerLines` go before it,
  // e.g. {"Content-Type: application/json", "Location: http://x/"}.
  static HttpReply response(int status, std::string body,
                            std::vector<std::string> headerLines = {
                                "Content-Type: application/json"});
  // Exactly these bytes, nothing added.
  static HttpReply raw(std::string bytes);
  // Reads the request and never answers; the connection is held until stop().
  static HttpReply hang();

  HttpReply& then(std::chrono::milliseconds pause, std::string bytes);
  // Then `unit` again and again, as fast as the peer takes it, until `ceiling` bytes of it
  // have been written, the peer hangs up, or stop(): an endless reply for a client that must
  // give up on its own. The ceiling keeps a client that does not from taking the test machine
  // with it; a test sets it well above the point where the client should have stopped.
  HttpReply& thenRepeat(std::string unit, std::size_t ceiling);
  HttpReply& thenHang();
  HttpReply& thenClose();
  HttpReply& held();
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct TlsFiles {
  std::string certFile;  // PEM chain, server certificate first
  std::string keyFile;   // PEM private key
  // Picks "http/1.1" from the client's ALPN offer, as an HTTPS server that speaks only
  // HTTP/1.1 does; without it the handshake agrees on no protocol, as an old server's does.
  bool alpnHttp11 = true;
};

class HttpTestServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks. With `tls`, speaks HTTPS only.
  static Result<std::unique_ptr<HttpTestServer>> start(HttpHandler handler,
                                                       std::optional<TlsFiles> tls = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Idempotent. Unblocks and joins every thread; the port is closed afterwards.
  void stop();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://..." in TLS mode.
  std::string baseUrl() const;

  void setHandler(HttpHandler handler);

  std::vector<HttpRequest> requests() const;
  std::size_t requestCount() const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  std::size_t connectionsAccepted() const;
  // Connections whose peer has not hung up yet (nor the server closed).
  std::size_t openConnections() const;
  bool waitForOpenConnectionsAtMost(std::size_t n, std::chrono::milliseconds timeout) const;
  // TLS handshakes completed: full ones, and resumed sessions.
  std::size_t fullHandshakes() const;
  std::size_t resumedHandshakes() const;

  // Replies currently waiting in holdUntilReleased.
  std::size_t held() const;
  bool waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const;
  // Lets every held reply, present and future, go on.
  void releaseHeld();
  // From now on held replies wait again, for the next releaseHeld().
  void holdAgain();

 private:
  struct Tls;
  struct Conn;
  HttpTestServer() = default;
  void acceptLoop();
  void serve(Conn& conn);
  // False when the peer has gone or the server is stopping.
  bool writeRepeated(Conn& conn, std::string_view unit, std::size_t upTo);
  // Waits until stop() or the deadline; true when stopping.
  bool sleepUnlessStopping(std::chrono::milliseconds d);
  void reapFinished();

  HttpHandler handler_;
  std::unique_ptr<Tls> tls_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  bool stopped_ = false;
  bool released_ = false;
  std::size_t held_ = 0;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::size_t fullHandshakes_ = 0;
  std::size_t resumedHandshakes_ = 0;
  std::vector<HttpRequest> requests_;
  std::list<std::unique_ptr<Conn>> conns_;
};

// A throw-away PKI made with the openssl tool: a self-signed CA and a server certificate for
// 127.0.0.1 and localhost signed by it. The directory is removed with the last reference.
struct TestCertificates {
  std::string dir;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  TlsFiles serverFiles() const { return {certFile, keyFile}; }
};
Result<std::shared_ptr<const TestCertificates>> makeTestCertificates();

}  // namespace replybot::testing
