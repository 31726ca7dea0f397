/*
 * Runs a single nginx server for a test. start() makes a folder under /tmp, writes a config built
 * from the settings, spawns nginx as a child and polls its port until a connect succeeds. The two
 * counts are read back from the access log in that folder, so they hold only while the object
 * lives: the destructor ends the child and deletes the folder. The state that ties these steps
 * together is dir_, port_ and pid_, where a pid_ above zero means a child that still has to be
 * reaped.
 */
#include "standins/local_nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace replybot::testing {
namespace {

// Debian installs it in /usr/sbin, which an unprivileged PATH may lack.
constexpr char kNginx[] = "/usr/sbin/nginx";

// A port nobody listens on right now; nginx binds it next (start() retries on a clash).
Result<std::uint16_t> freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::string("nginx: socket: ") + strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // With port 0 in addr the kernel picks a free port; getsockname reads back which one, in network
  // byte order.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  close(fd);
  if (!ok) return Error("nginx: no free port");
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// Makes a bare TCP connect and drops it. No TLS handshake or request follows, so polling adds no
// line to the access log that requests() counts.
bool accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

std::string config(const std::string& dir, std::uint16_t port, const NginxSettings& s) {
  std::ostringstream c;
  // As root nginx would run its worker as "nobody", who cannot reach the folder.
  if (geteuid() == 0) c << "user root;\n";
  c << "worker_processes 1;\n"
    << "daemon off;\n"
    << "pid " << dir << "/nginx.pid;\n"
    << "error_log " << dir << "/error.log warn;\n"
    << "events { worker_connections 4096; }\n"
    << "http {\n"
    << "  log_format conn '$connection';\n"
    << "  access_log " << dir << "/access.log conn;\n";
  // nginx's built-in temp paths can lie where only root may write. start() makes the tmp folder,
  // and nginx makes these five inside it.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c << "  " << temp << "_temp_path " << dir << "/tmp/" << temp << ";\n";
  }
  c << "  keepalive_requests " << s.keepaliveRequests << ";\n"
    << "  http2_max_concurrent_streams " << s.maxConcurrentStreams << ";\n";
  // Idle upstream connections are reused only with HTTP/1.1 and an empty Connection header, which
  // the location below sets.
  if (s.upstreamPort) {
    c << "  upstream completion { server 127.0.0.1:" << *s.upstreamPort << "; keepalive 64; }\n";
  }
  c << "  server {\n"
    << "    listen 127.0.0.1:" << port << " ssl http2;\n"
    << "    ssl_certificate " << s.certFile << ";\n"
    << "    ssl_certificate_key " << s.keyFile << ";\n"
    << "    location / {\n";
  if (s.upstreamPort) {
    c << "      proxy_pass http://completion;\n"
      << "      proxy_http_version 1.1;\n"
      << "      proxy_set_header Connection \"\";\n"
      << "      proxy_read_timeout 120s;\n";
  } else {
    // nginx answers a POST to a static `return` as it would a GET.
    std::string body;
    // Inside nginx's single quotes a quote or a backslash needs a backslash before it: it's
    // becomes it\'s.
    for (const char ch : s.body)
      body += ch == '\'' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    c << "      default_type application/json;\n"
      << "      return 200 '" << body << "';\n";
  }
  c << "    }\n  }\n}\n";
  return c.str();
}

}  // namespace

Result<std::string> LocalNginx::binary() {
  if (access(kNginx, X_OK) != 0) {
    return Error(std::string(kNginx) + " is not installed (scripts/install-deps brings it)");
  }
  return std::string(kNginx);
}

Result<std::unique_ptr<LocalNginx>> LocalNginx::start(const NginxSettings& settings) {
  auto bin = binary();
  if (!bin.ok()) return bin.error();
  char templ[] = "/tmp/replybot-nginx-XXXXXX";
  if (mkdtemp(templ) == nullptr) return Error(std::string("nginx: mkdtemp: ") + strerror(errno));
  std::unique_ptr<LocalNginx> n(new LocalNginx());
  // From here on an early return runs the destructor, which removes the folder.
  n->dir_ = templ;
  mkdir((n->dir_ + "/tmp").c_str(), 0700);
  const std::string conf = n->dir_ + "/nginx.conf", errors = n->dir_ + "/error.log";
  // A port taken between freePort() and nginx's bind makes nginx end at start: try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto port = freePort();
    if (!port.ok()) return port.error();
    n->port_ = port.value();
    std::ofstream(conf) << config(n->dir_, n->port_, settings);
    // With -e, messages logged before the config takes effect go to the same file that the final
    // error quotes.
    std::vector<std::string> args = {"nginx", "-q", "-p", n->dir_, "-c", conf, "-e", errors};
    // These pointers lead into args, so args must stay unchanged until posix_spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&n->pid_, kNginx, nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      n->pid_ = -1;
      return Error(std::string("nginx: cannot start: ") + strerror(rc));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(n->port_) && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // The child has ended and is reaped here, so its pid may soon belong to another process; -1
      // keeps the destructor from signalling it.
      if (waitpid(n->pid_, &status, WNOHANG) == n->pid_) {
        n->pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (n->pid_ > 0 && accepts(n->port_)) return n;
  }
  std::ifstream log(errors);
  std::string why((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  return Error("nginx did not start: " + why);
}

LocalNginx::~LocalNginx() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);  // the master ends its workers, then itself
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // The folder goes after nginx has ended, as nginx writes there until then. The error_code form
  // keeps a failed removal from throwing.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string LocalNginx::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

// nginx logs a request when it is finished, so one still being answered is not counted yet.
std::size_t LocalNginx::requests() const {
  std::ifstream log(dir_ + "/access.log");
  std::size_t n = 0;
  for (std::string line; std::getline(log, line);) ++n;
  return n;
}

std::size_t LocalNginx::connections() const {
  std::ifstream log(dir_ + "/access.log");
  std::set<std::string> seen;
  for (std::string line; std::getline(log, line);) seen.insert(line);
  return seen.size();
}

}  // namespace replybot::testing
