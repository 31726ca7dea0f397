/*
 * Writes an nginx configuration, starts nginx on it and measures bursts of requests by reading
 * back its access log. The constructor picks two ports, writes the file, spawns the child and
 * returns once both ports accept connections, so the URLs are usable from then on. A caller takes
 * mark() before a burst and hands that byte offset to countSince() afterwards. The log format in
 * the constructor and the parsing in countSince() depend on each other and must change together.
 */
#include "nginx_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "e2e_subject.h"

extern char** environ;

namespace replybot::bench {
namespace {

// A port nobody listens on right now (bound, read and closed: nginx binds it next).
std::uint16_t freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind has the kernel choose one, and getsockname reads the
  // choice back.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    die("nginx: no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Connects and hangs up without sending a byte, so success shows that the port is listening, not
// that a TLS handshake would work.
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

}  // namespace

NginxFront::NginxFront(const std::string& dir, const std::string& certFile,
                       const std::string& keyFile, std::uint16_t upstreamPort)
    : dir_(dir + "/nginx"), plainPort_(freePort()), tlsPort_(freePort()) {
  mkdir(dir_.c_str(), 0700);
  mkdir((dir_ + "/tmp").c_str(), 0700);
  // Both servers share this block. Upstream keepalive needs HTTP/1.1 and an emptied Connection
  // header; otherwise nginx would open a new upstream connection for each request.
  const std::string location =
      "    location / {\n"
      "      proxy_pass http://completion;\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Connection \"\";\n"
      "    }\n";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before nginx reads it. "daemon off" keeps the spawned process as the master, which makes pid_
  // the right one to signal and reap.
  std::ofstream(dir_ + "/nginx.conf")
      << "worker_processes 2;\n"
      << "daemon off;\n"
      << "pid " << dir_ << "/nginx.pid;\n"
      << "error_log " << dir_ << "/error.log warn;\n"
      << "events { worker_connections 16384; }\n"
      << "http {\n"
      << "  log_format conn '$connection $ssl_session_reused';\n"
      << "  access_log " << dir_ << "/access.log conn;\n"
      << "  client_body_temp_path " << dir_ << "/tmp/body;\n"
      << "  proxy_temp_path " << dir_ << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << dir_ << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << dir_ << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << dir_ << "/tmp/scgi;\n"
      << "  keepalive_requests 100000;\n"
      << "  upstream completion { server 127.0.0.1:" << upstreamPort << "; keepalive 256; }\n"
      << "  server {\n    listen 127.0.0.1:" << plainPort_ << ";\n"
      << location << "  }\n"
      << "  server {\n    listen 127.0.0.1:" << tlsPort_ << " ssl http2;\n"
      << "    ssl_certificate " << certFile << ";\n"
      << "    ssl_certificate_key " << keyFile << ";\n"
      << "    ssl_session_cache shared:SSL:10m;\n"
      << location << "  }\n"
      << "}\n";
  const std::string conf = dir_ + "/nginx.conf", errors = dir_ + "/error.log";
  std::vector<std::string> args = {"nginx", "-q", "-p", dir_, "-c", conf, "-e", errors};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Debian installs it in /usr/sbin, which an unprivileged PATH may lack.
  const int rc = posix_spawn(&pid_, "/usr/sbin/nginx", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) die("nginx: cannot start /usr/sbin/nginx (scripts/install-deps brings it)");
  // Up to 500 rounds with 10 ms sleeps, about 5 seconds; a child that exits early ends the wait at
  // once.
  for (int i = 0; i < 500 && !(accepts(plainPort_) && accepts(tlsPort_)); ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      die("nginx ended at start; see " + errors);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!accepts(plainPort_) || !accepts(tlsPort_)) die("nginx does not listen; see " + errors);
}

NginxFront::~NginxFront() {
  // kill() with 0 or -1 would signal a whole group of processes instead of one child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);  // the master ends its workers, then itself
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string NginxFront::plainUrl() const {
  return "http://127.0.0.1:" + std::to_string(plainPort_);
}

std::string NginxFront::tlsUrl() const {
  return "https://127.0.0.1:" + std::to_string(tlsPort_);
}

std::size_t NginxFront::mark() const {
  struct stat st {};
  // A log that does not exist yet counts as empty, giving 0.
  return stat((dir_ + "/access.log").c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

NginxFront::Counts NginxFront::countSince(std::size_t from) const {
  std::ifstream log(dir_ + "/access.log");
  Counts c;
  std::set<std::string> earlier, connections, full;
  std::string line;
  // nginx numbers its connections for as long as it runs: a serial seen before `from` is a
  // connection kept from an earlier burst.
  while (static_cast<std::size_t>(log.tellg()) < from && std::getline(log, line)) {
    earlier.insert(line.substr(0, line.find(' ')));
  }
  // The first loop may have hit the end of the file, and a failed stream would ignore the seek.
  log.clear();
  log.seekg(static_cast<std::streamoff>(from));
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    std::string connection, reused;
    fields >> connection >> reused;
    ++c.requests;
    connections.insert(connection);
    // Example: "5 r" before the mark, then "5 r", "7 .", "7 .", "8 r" give 4 requests, 3
    // connections, 2 new ones (7 and 8) and 1 full handshake (7), since the sets merge repeats.
    if (reused == ".") full.insert(connection);  // "r" when resumed, "-" over plain HTTP
  }
  c.connections = connections.size();
  c.newConnections = static_cast<std::size_t>(
      std::count_if(connections.begin(), connections.end(),
                    [&earlier](const std::string& id) { return !earlier.contains(id); }));
  c.fullHandshakes = full.size();
  return c;
}

}  // namespace replybot::bench
