/*
 * Accepts loopback connections and plays scripted HTTP replies on them. start() opens the
 * listening socket and launches acceptLoop(), which gives each accepted Conn a thread running
 * serve(): parse a request, record it, ask the handler for a reply, write its pieces. Counters,
 * recorded requests, the handler and the connection list are shared under mu_, and cv_ announces
 * the changes that waiters look for. Shutdown runs in a fixed order: set the flags, wake the
 * threads, join them, and only then close descriptors. makeTestCertificates() runs the openssl
 * tool to produce the files that start() can load for HTTPS.
 */
#include "standins/local_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace replybot::testing {

namespace {

// SIGPIPE is blocked on the server's own threads, never ignored process-wide: a disposition
// set to SIG_IGN is inherited across exec, so every child the code under test spawns would
// get it and the test would no longer see the code's own handling of a closed pipe. Plain
// sockets write with MSG_NOSIGNAL; OpenSSL writes with plain send(), so a peer that closed
// raises a thread-directed SIGPIPE that stays pending here until clearPendingSigpipe().
void blockSigpipe() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
}

// Must run on a thread that has SIGPIPE blocked, since only then does the signal stay pending to
// be collected. The zero timeout makes sigtimedwait() take a signal that is already there and
// otherwise return at once; only an interrupted call is repeated.
void clearPendingSigpipe() {
  sigset_t pipeOnly, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) != 1) return;
  const timespec zero{};
  while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The sizes are compared first because a string_view has no terminator: equal lengths keep
// strncasecmp() inside both buffers. "content-length" matches "Content-Length", while a mere
// prefix does not.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// ALPN: "http/1.1" when the client offers it, else no protocol agreed (not a failure).
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outLength,
                 const unsigned char* offer, unsigned int offerLength, void*) {
  // ALPN wire format puts a length byte before each name, here 8 for the eight characters of
  // "http/1.1". The array is static because the selected pointer may refer to it after this
  // callback has returned.
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  // The return value has to be checked: without a common protocol OpenSSL still sets `selected` to
  // a fallback, which must not be reported as agreed.
  if (SSL_select_next_proto(&selected, outLength, kHttp11, sizeof kHttp11, offer, offerLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Builds one piece holding head and body. For example, response(200, "hi", {"X: y"}) gives
// "HTTP/1.1 200 OK", "X: y", "Content-Length: 2", an empty line and then "hi". The length is fixed
// here, so bytes added later with then() or thenRepeat() are not counted in it.
HttpReply HttpReply::response(int status, std::string body, std::vector<std::string> headerLines) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  for (const auto& line : headerLines) head += line + "\r\n";
  // 1xx, 204 and 304 carry no body and must not announce one.
  if (!(status < 200 || status == 204 || status == 304)) {
    head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  head += "\r\n";
  return raw(head + body);
}

HttpReply HttpReply::raw(std::string bytes) {
  HttpReply r;
  r.pieces.push_back({std::chrono::milliseconds(0), std::move(bytes)});
  return r;
}

// Leaves `pieces` empty, so serve() writes nothing and goes straight to the kHang wait.
HttpReply HttpReply::hang() {
  HttpReply r;
  r.after = After::kHang;
  return r;
}

HttpReply& HttpReply::then(std::chrono::milliseconds pause, std::string bytes) {
  pieces.push_back({pause, std::move(bytes)});
  return *this;
}

HttpReply& HttpReply::thenRepeat(std::string unit, std::size_t ceiling) {
  pieces.push_back({std::chrono::milliseconds(0), std::move(unit), ceiling});
  return *this;
}

HttpReply& HttpReply::thenHang() {
  after = After::kHang;
  return *this;
}

HttpReply& HttpReply::thenClose() {
  after = After::kClose;
  return *this;
}

HttpReply& HttpReply::held() {
  holdUntilReleased = true;
  return *this;
}

struct HttpTestServer::Tls {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free() accepts null, so this also works when SSL_CTX_new() failed.
  ~Tls() { SSL_CTX_free(ctx); }
};

struct HttpTestServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::size_t index = 0;  // 1 for the first connection accepted
  std::thread thread;
  bool finished = false;  // guarded by the server's mu_

  // The order matters: the thread uses both `ssl` and `fd`, so it is joined before either is
  // released. Whoever destroys a Conn must not hold mu_ while its thread is still running, because
  // that thread takes mu_ before it ends.
  ~Conn() {
    if (thread.joinable()) thread.join();
    SSL_free(ssl);
    if (fd >= 0) close(fd);
  }

  // > 0 bytes read, 0 at the end or on any failure.
  std::size_t read(char* buf, std::size_t n) {
    if (ssl != nullptr) {
      const int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    for (;;) {
      const ssize_t r = recv(fd, buf, n, 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }

  // Loops because one call may take only part of the data. Empty data returns true without a call,
  // so an empty piece counts as written.
  bool writeAll(std::string_view data) {
    while (!data.empty()) {
      if (ssl != nullptr) {
        const int r = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
        if (r <= 0) {
          clearPendingSigpipe();
          return false;
        }
        data.remove_prefix(static_cast<std::size_t>(r));
      } else {
        const ssize_t r = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      }
    }
    return true;
  }
};

Result<std::unique_ptr<HttpTestServer>> HttpTestServer::start(HttpHandler handler,
                                                              std::optional<TlsFiles> tls) {
  // Owned from the beginning, so each early error return runs the destructor, and stop() closes
  // the listening socket if it was already opened.
  std::unique_ptr<HttpTestServer> s(new HttpTestServer());
  s->handler_ = std::move(handler);
  if (tls) {
    s->tls_ = std::make_unique<Tls>();
    s->tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (s->tls_->ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(s->tls_->ctx, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s->tls_->ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return Error(std::string("test server: TLS setup failed: ") + buf);
    }
    if (tls->alpnHttp11) SSL_CTX_set_alpn_select_cb(s->tls_->ctx, selectHttp11, nullptr);
  }
  s->listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listenFd_ < 0) return Error(std::string("test server: socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port; getsockname() below reads back which one it chose, so
  // that servers running side by side do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      // A burst opens a connection per call at once over HTTP/1.1, and this server starts a
      // thread per connection, slowly under a sanitizer: with a short accept queue the
      // kernel's overflow handling (SYN cookies) resets some of them, which no real front
      // accepting on epoll shows. The kernel caps this at net.core.somaxconn.
      listen(s->listenFd_, 4096) != 0 ||
      getsockname(s->listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error(std::string("test server: listen: ") + strerror(errno));
  }
  s->port_ = ntohs(addr.sin_port);
  // Started last: handler_, tls_, listenFd_ and port_ are all in place before another thread can
  // look at them. The raw pointer stays valid because stop() joins this thread before the object
  // goes away.
  s->acceptThread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  return s;
}

HttpTestServer::~HttpTestServer() {
  stop();
}

void HttpTestServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Set under mu_ so that a waiter cannot test its condition, miss the change and then sleep
    // through the notification below.
    stopping_ = true;
    // Wakes blocked reads and writes; the descriptors stay ours until the threads are joined.
    for (auto& c : conns_) shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  if (listenFd_ >= 0) shutdown(listenFd_, SHUT_RDWR);  // makes accept() return
  if (acceptThread_.joinable()) acceptThread_.join();
  // No thread adds connections any more.
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // The list is emptied under the lock but destroyed outside it. Connection threads need mu_ to
    // mark themselves finished, so joining them with the lock held would deadlock.
    conns.swap(conns_);
  }
  conns.clear();  // joins
  // Closed only after the accept thread is joined; otherwise the descriptor number could be reused
  // while that thread still calls accept on it.
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
}

std::string HttpTestServer::baseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::setHandler(HttpHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t HttpTestServer::requestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// Returns false when the timeout passes first. Requests are never removed, so once n is reached
// the answer stays true. All waiters share cv_ with different conditions, which is why the code
// signals it with notify_all(): waking a single thread could pick one whose condition is still
// false.
bool HttpTestServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::size_t HttpTestServer::connectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t HttpTestServer::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

// The count starts at 0, so a call made before the first connection is accepted returns true at
// once. A test that wants to see connections go away first has to know that they arrived.
bool HttpTestServer::waitForOpenConnectionsAtMost(std::size_t n,
                                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return open_ <= n; });
}

std::size_t HttpTestServer::fullHandshakes() const {
  std::lock_guard lock(mu_);
  return fullHandshakes_;
}

std::size_t HttpTestServer::resumedHandshakes() const {
  std::lock_guard lock(mu_);
  return resumedHandshakes_;
}

std::size_t HttpTestServer::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool HttpTestServer::waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= n; });
}

void HttpTestServer::releaseHeld() {
  {
    std::lock_guard lock(mu_);
    // Stays set until holdAgain(), so replies that reach the hold later pass straight through.
    released_ = true;
  }
  cv_.notify_all();
}

void HttpTestServer::holdAgain() {
  std::lock_guard lock(mu_);
  released_ = false;
}

// wait_for() returns the value of the condition, so a full pause gives false and a stop gives
// true. Other notifications on cv_ do not shorten the pause, because the condition is tested
// again.
bool HttpTestServer::sleepUnlessStopping(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return stopping_; });
}

// Called for each accepted connection, so ended ones do not pile up over a long run. Taking a Conn
// out of conns_ under the lock before its descriptor is closed also keeps stop() from shutting
// down a number that may already belong to something else.
void HttpTestServer::reapFinished() {
  std::list<std::unique_ptr<Conn>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if ((*it)->finished) {
        done.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined and closed here, outside the lock.
}

void HttpTestServer::acceptLoop() {
  blockSigpipe();  // connection threads start with this thread's mask
  for (;;) {
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;  // e.g. EMFILE: keep serving the connections we have
    }
    reapFinished();
    auto conn = std::make_unique<Conn>();
    conn->fd = fd;
    Conn* raw = conn.get();
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        close(fd);
        return;
      }
      ++accepted_;
      ++open_;
      // Counted up just before, so the first connection gets index 1; serve() copies it into each
      // request.
      raw->index = accepted_;
      conns_.push_back(std::move(conn));
      // Started under the lock so that stop() never sees a Conn without its thread.
      raw->thread = std::thread([this, raw] {
        serve(*raw);
        {
          std::lock_guard lock(mu_);
          // The thread's last use of its Conn. Taking mu_ here also means it cannot be marked
          // finished before acceptLoop() has stored the thread object and released the lock.
          raw->finished = true;
          --open_;
        }
        cv_.notify_all();
      });
    }
  }
}

// Example: a 100-byte unit fills the block with 2622 copies, 262200 bytes. With upTo at 600000 the
// writes are 262200, 262200 and 75600 bytes. Since the block ends on a whole copy, the next write
// continues the pattern without a break.
bool HttpTestServer::writeRepeated(Conn& conn, std::string_view unit, std::size_t upTo) {
  // An empty unit would never make the block grow, and the loop below would not end.
  if (unit.empty()) return true;
  // Whole copies of the unit in one buffer of about 256 KiB, so each write is a large one.
  std::string block;
  do {
    block.append(unit);
  } while (block.size() < 256 * 1024);
  for (std::size_t left = upTo; left > 0;) {
    {
      // Checked between blocks, since a peer that keeps reading would otherwise hold up stop()
      // until a write fails.
      std::lock_guard lock(mu_);
      if (stopping_) return false;
    }
    const std::size_t n = std::min(left, block.size());
    if (!conn.writeAll(std::string_view(block).substr(0, n))) return false;
    left -= n;
  }
  return true;
}

// Runs on the connection's own thread until the peer leaves, the reply says to close, or the
// server stops. The descriptor is closed later by ~Conn, so paths that end the connection here
// call shutdown() to let the peer see the end now. Returns caused by stopping skip that, because
// stop() has already shut the socket down.
void HttpTestServer::serve(Conn& conn) {
  if (tls_) {
    conn.ssl = SSL_new(tls_->ctx);
    // The handshake happens on this thread, so a slow or silent client does not keep acceptLoop()
    // from taking others.
    if (conn.ssl == nullptr || SSL_set_fd(conn.ssl, conn.fd) != 1 || SSL_accept(conn.ssl) != 1) {
      shutdown(conn.fd, SHUT_RDWR);
      return;
    }
    std::lock_guard lock(mu_);
    ++(SSL_session_reused(conn.ssl) ? resumedHandshakes_ : fullHandshakes_);
  }
  // Lives across requests: bytes read beyond one request are the start of the next.
  std::string buf;
  char chunk[16384];
  for (;;) {
    // Head.
    std::size_t headEnd;
    // The buffer is searched before reading, because a complete request may already be there and a
    // read would then block for nothing.
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      const std::size_t n = conn.read(chunk, sizeof chunk);
      if (n == 0) {
        shutdown(conn.fd, SHUT_RDWR);
        return;
      }
      buf.append(chunk, n);
    }
    HttpRequest req;
    req.connection = conn.index;
    const std::string_view head(buf.data(), headEnd);
    // `head` excludes the final empty line, so a request without headers contains no line break.
    // find() then gives npos, min() turns it into the whole length, and the header loop does not
    // run.
    const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
    const std::string_view requestLine = head.substr(0, lineEnd);
    const std::size_t sp1 = requestLine.find(' ');
    // The first and last spaces delimit the target. In "POST /v1 HTTP/1.1" they are at 4 and 8,
    // giving method "POST" and target "/v1". A line with no space or just one is rejected by the
    // check below.
    const std::size_t sp2 = requestLine.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) {
      shutdown(conn.fd, SHUT_RDWR);
      return;
    }
    req.method = std::string(requestLine.substr(0, sp1));
    req.target = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t contentLength = 0;
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string_view::npos) end = head.size();
      const std::string_view line = head.substr(at, end - at);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        req.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        if (iequals(req.headers.back().first, "Content-Length")) {
          contentLength = std::strtoull(req.headers.back().second.c_str(), nullptr, 10);
        }
      }
      at = end + 2;
    }
    buf.erase(0, headEnd + 4);
    // Part of the body often arrives together with the head, so only the remainder is read.
    // Without a Content-Length the wanted size is 0 and the body is empty.
    while (buf.size() < contentLength) {
      const std::size_t n = conn.read(chunk, sizeof chunk);
      if (n == 0) {
        shutdown(conn.fd, SHUT_RDWR);
        return;
      }
      buf.append(chunk, n);
    }
    req.body = buf.substr(0, contentLength);
    // Removes just this body. If "helloGET" is buffered and the length is 5, the body is "hello"
    // and "GET" stays for the next round.
    buf.erase(0, contentLength);

    HttpHandler handler;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      // Copied so that it can run without the lock: setHandler() may replace it meanwhile, and the
      // handler itself may call methods that take mu_, such as requestCount().
      handler = handler_;
    }
    cv_.notify_all();
    HttpReply reply = handler ? handler(req) : HttpReply::response(500, "no handler");

    if (reply.holdUntilReleased) {
      std::unique_lock lock(mu_);
      ++held_;
      // Announces the new count to waitForHeld() before this thread goes to sleep.
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || stopping_; });
      --held_;
      if (stopping_) return;
    }
    for (const auto& piece : reply.pieces) {
      // Only a positive pause waits, so back-to-back pieces do not take the lock here.
      if (piece.pauseBefore.count() > 0 && sleepUnlessStopping(piece.pauseBefore)) return;
      if (!(piece.repeatUpTo > 0 ? writeRepeated(conn, piece.bytes, piece.repeatUpTo)
                                 : conn.writeAll(piece.bytes))) {
        shutdown(conn.fd, SHUT_RDWR);
        return;
      }
    }
    switch (reply.after) {
      case HttpReply::After::kKeepAlive: break;
      case HttpReply::After::kClose:
        // Sends the TLS close notification before the TCP end, so the client can tell a deliberate
        // close from a cut connection.
        if (conn.ssl != nullptr) SSL_shutdown(conn.ssl);
        shutdown(conn.fd, SHUT_RDWR);
        return;
      case HttpReply::After::kHang: {
        std::unique_lock lock(mu_);
        // Nothing is read while hanging, so a peer that leaves goes unnoticed here and the
        // connection stays in the open count until stop().
        cv_.wait(lock, [&] { return stopping_; });
        return;
      }
    }
  }
}

namespace {

// Runs a program to its end with its output discarded; true when it exited with 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which outlive the spawn. The cast is needed only
  // because posix_spawnp() takes non-const pointers.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // No child was started in this case, so there is nothing to wait for.
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as a failure too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

Result<std::shared_ptr<const TestCertificates>> makeTestCertificates() {
  // A writable array, because mkdtemp() replaces the X characters in place; afterwards it holds
  // the real directory name.
  char templ[] = "/tmp/replybot-certs-XXXXXX";
  if (mkdtemp(templ) == nullptr) return Error(std::string("mkdtemp: ") + strerror(errno));
  // The deleter owns the directory from here on, so the error returns below remove it as well.
  // remove_all() gets an error code because a deleter must not throw.
  std::shared_ptr<const TestCertificates> certs(
      new TestCertificates{templ, std::string(templ) + "/ca.pem",
                           std::string(templ) + "/server.pem", std::string(templ) + "/server.key"},
      [](const TestCertificates* c) {
        std::error_code ec;
        std::filesystem::remove_all(c->dir, ec);
        delete c;
      });
  const std::string& d = certs->dir;
  const std::string caKey = d + "/ca.key", csr = d + "/server.csr", ext = d + "/ext.cnf";
  {
    FILE* f = fopen(ext.c_str(), "we");
    if (f == nullptr) return Error("cannot write " + ext);
    fputs(
        "basicConstraints=critical,CA:FALSE\n"
        "keyUsage=critical,digitalSignature\n"
        "extendedKeyUsage=serverAuth\n"
        "subjectAltName=IP:127.0.0.1,DNS:localhost\n",
        f);
    fclose(f);
  }
  // Shared by both key-making commands. -nodes leaves the keys unencrypted, so openssl does not
  // stop to ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  // With -x509, req writes a self-signed certificate instead of a signing request. CA:TRUE and
  // keyCertSign are what allow it to sign the server certificate.
  std::vector<std::string> ca = {"openssl", "req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", caKey, "-out", certs->caFile, "-days", "2", "-subj",
                       "/CN=replybot test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> req = {"openssl", "req"};
  req.insert(req.end(), ec.begin(), ec.end());
  req.insert(req.end(), {"-keyout", certs->keyFile, "-out", csr, "-subj", "/CN=127.0.0.1"});
  // Giving the serial number here avoids the need for a serial file beside the CA.
  const std::vector<std::string> sign = {
      "openssl", "x509",          "-req",  "-in", csr,        "-CA", certs->caFile, "-CAkey", caKey,
      "-out",    certs->certFile, "-days", "2",   "-extfile", ext,   "-set_serial", "2"};
  // The order is required: signing reads the CA certificate and key from the first command and the
  // request from the second. The first failure skips the rest.
  if (!run(ca) || !run(req) || !run(sign)) return Error("openssl failed to make test certificates");
  return certs;
}

}  // namespace replybot::testing
