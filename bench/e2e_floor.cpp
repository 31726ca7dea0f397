// The floor of the end-to-end benchmark: the least work any program answering chat messages
// this way must do, run as a process of its own beside the daemon against the same stand-ins.
//
// It runs `keybase chat api-listen` and splits its output into lines; per line, on a thread
// of its own: one `keybase chat api -m <read request>` child (posix_spawn, a pipe read to its
// end, waitpid), one keep-alive HTTP/1.1 POST of the daemon's own request body over a plain
// socket (no HTTP library; idle connections are kept for the next message), and one
// `keybase chat api -m <send request>` child with the text of the reply. The request texts
// are the daemon's byte for byte (the bench compares them); what only the daemon does is left
// out: JSON decoding, the prompt, error handling, limits.
//
// Settings, from the environment as for the daemon: OPENAI_BASE_URL ("http://<ipv4>:<port>
// /<path>", loopback in practice), OPENAI_API_KEY, and REPLYBOT_FLOOR_BODY naming a file
// with the request body to post. `keybase` is looked up on PATH once. Runs until killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/chat_fixtures.h"

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "floor: %s\n", why.c_str());
  std::exit(1);
}

// The string value after `key` in `text`, up to the next quote.
std::string_view quotedAfter(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + key.size();
  const std::size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return {};
  return text.substr(begin, end - begin);
}

struct Child {
  pid_t pid = -1;
  int fd = -1;  // its stdout
};

Child spawnChild(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (err != 0) die("posix_spawn: " + std::string(std::strerror(err)));
  return {pid, fds[0]};
}

void runChild(const std::string& program, const std::vector<std::string>& args) {
  const Child c = spawnChild(program, args);
  char buf[4096];
  for (;;) {
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  close(c.fd);
  int status;
  while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// One POST at a time per connection; connections are reused, made when none is idle.
class Http {
 public:
  Http(const std::string& url, const std::string& key, std::string body) {
    // "http://a.b.c.d:port/path"
    constexpr std::string_view kScheme = "http://";
    if (url.rfind(kScheme, 0) != 0) die("not an http URL: " + url);
    const std::size_t hostEnd = url.find_first_of(":/", kScheme.size());
    const std::string host = url.substr(kScheme.size(), hostEnd - kScheme.size());
    const std::size_t pathAt = url.find('/', kScheme.size());
    int port = 80;
    if (hostEnd != std::string::npos && url[hostEnd] == ':') port = std::atoi(&url[hostEnd + 1]);
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr_.sin_addr) != 1) die("not an IPv4 host: " + url);
    const std::string path = (pathAt == std::string::npos ? std::string() : url.substr(pathAt)) +
                             "/engines/davinci/completions";
    head_ = "POST " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
            "\r\nAuthorization: Bearer " + key +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n";
    body_ = std::move(body);
  }

  // The reply body; empty on any failure (a connection that fails is dropped).
  std::string post() {
    int fd = takeIdle();
    std::string reply;
    if (fd >= 0 && exchange(fd, reply)) return keep(fd, std::move(reply));
    if (fd >= 0) close(fd);  // the server may close an idle connection at any time
    fd = connectNew();
    if (fd >= 0 && exchange(fd, reply)) return keep(fd, std::move(reply));
    if (fd >= 0) close(fd);
    return {};
  }

 private:
  int takeIdle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return -1;
    const int fd = idle_.back();
    idle_.pop_back();
    return fd;
  }

  std::string keep(int fd, std::string reply) {
    std::lock_guard lock(mu_);
    idle_.push_back(fd);
    return reply;
  }

  int connectNew() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Writes the request, reads one reply with a Content-Length body.
  bool exchange(int fd, std::string& body) const {
    iovec iov[2] = {{const_cast<char*>(head_.data()), head_.size()},
                    {const_cast<char*>(body_.data()), body_.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    std::size_t left = head_.size() + body_.size();
    while (left > 0) {
      const ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      left -= static_cast<std::size_t>(w);
      // A short write on loopback is rare; move the vectors past what went out.
      std::size_t done = static_cast<std::size_t>(w);
      while (done > 0 && msg.msg_iovlen > 0) {
        const std::size_t step = std::min(done, msg.msg_iov->iov_len);
        msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + step;
        msg.msg_iov->iov_len -= step;
        done -= step;
        if (msg.msg_iov->iov_len == 0) {
          ++msg.msg_iov;
          --msg.msg_iovlen;
        }
      }
    }
    std::string in;
    std::size_t headEnd = std::string::npos, total = 0;
    char buf[16384];
    while (headEnd == std::string::npos || in.size() < total) {
      const ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0 || in.size() > (1u << 20)) return false;
      in.append(buf, static_cast<std::size_t>(r));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || at > headEnd) return false;
        total = headEnd + 4 + std::strtoull(in.c_str() + at + 16, nullptr, 10);
      }
    }
    body = in.substr(headEnd + 4, total - headEnd - 4);
    return true;
  }

  sockaddr_in addr_{};
  std::string head_, body_;
  std::mutex mu_;
  std::vector<int> idle_;
};

std::string readFile(const char* path) {
  std::string out;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot open ") + path);
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

std::string findOnPath(const char* name) {
  std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "";
  while (!path.empty()) {
    const std::size_t colon = std::min(path.find(':'), path.size());
    const std::string candidate = std::string(path.substr(0, colon)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    path.remove_prefix(std::min(colon + 1, path.size()));
  }
  die(std::string("no ") + name + " on PATH");
}

}  // namespace

int main() {
  const char* url = std::getenv("OPENAI_BASE_URL");
  const char* key = std::getenv("OPENAI_API_KEY");
  const char* bodyFile = std::getenv("REPLYBOT_FLOOR_BODY");
  if (url == nullptr || key == nullptr || bodyFile == nullptr) {
    die("needs OPENAI_BASE_URL, OPENAI_API_KEY and REPLYBOT_FLOOR_BODY");
  }
  static Http http(url, key, readFile(bodyFile));
  static const std::string keybase = findOnPath("keybase");

  const Child listener = spawnChild(keybase, {"keybase", "chat", "api-listen"});
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(listener.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      std::string conv(quotedAfter(line, R"("conversation_id":")"));
      if (conv.empty()) continue;
      std::thread([conv = std::move(conv)] {
        using replybot::testing::readRequest;
        using replybot::testing::sendRequest;
        runChild(keybase, {"keybase", "chat", "api", "-m", readRequest(conv)});
        const std::string reply = http.post();
        const std::string text(quotedAfter(reply, R"("text":")"));
        runChild(keybase, {"keybase", "chat", "api", "-m", sendRequest(conv, text)});
      }).detach();
    }
    pending.erase(0, start);
  }
  for (;;) pause();  // like the daemon: until stopped
}
