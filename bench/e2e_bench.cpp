// End-to-end benchmark: the built daemon against the stand-in `keybase` client and a local
// completion server, beside a floor program that does the same work without the bot.
//
// The floor (this executable run with --floor) is what any program answering chat messages
// this way must at least do: run the listener and split its output into lines, then per line,
// on a thread of its own, one `keybase chat api -m <read request>` child (posix_spawn, a pipe,
// read to the end, waitpid), one POST of the bot's own request body through a reused libcurl
// easy handle, and one `keybase chat api -m <send request>` child. The request texts are the
// bot's, byte for byte (checked at run time); it skips what only the bot does: decoding the
// JSON, building the prompt, error handling.
//
// Both run as their own processes in the same run on the same machine, fed through the
// stand-in's listener FIFO and observed the same way: the bench follows each stand-in
// folder's calls.jsonl with inotify and notes when every send request is recorded. CPU and
// memory are read from /proc/PID of the process itself (children excluded).
//
// Usage: replybot_bench_e2e [--bot PATH] [--out FILE] [--rounds N] [--messages N]
//                           [--in-flight N] [--only throughput,latency,memory,https]
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fake_keybase_control.h"
#include "support/http_test_server.h"

extern char** environ;

namespace {

using replybot::testing::FakeKeybase;
using replybot::testing::HttpReply;
using replybot::testing::HttpRequest;
using replybot::testing::HttpTestServer;
using replybot::testing::ListenFeed;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kCompletionReply =
    R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"davinci",)"
    R"("choices":[{"text":" hello","index":0,"logprobs":null,"finish_reason":"stop"}]})";

std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "e2e bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------------
// The floor program.

// The requests exactly as the bot writes them (compact, members in its order). Conversation
// ids and texts here never need escaping.
std::string floorReadRequest(std::string_view conv) {
  std::string r =
      R"({"Method":"read","Params":{"Options":{"channel":{"name":""},"conversation_id":")";
  r.append(conv).append(R"(","peek":false,"unread_only":false,"fail_offline":false}}})");
  return r;
}

std::string floorSendRequest(std::string_view conv, std::string_view text) {
  std::string r =
      R"({"Method":"send","Params":{"Options":{"channel":{"name":""},"conversation_id":")";
  r.append(conv).append(R"(","Message":{"Body":")").append(text);
  r.append(R"("},"confirm_lumen_send":false}}})");
  return r;
}

// The string value after `"key":"` in `text`, up to the next quote.
std::string_view quotedAfter(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + key.size();
  const std::size_t end = text.find('"', begin);
  if (end == std::string_view::npos) return {};
  return text.substr(begin, end - begin);
}

struct FloorChild {
  pid_t pid = -1;
  int fd = -1;
};

FloorChild floorSpawn(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe2");
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  // libcurl's sockets and socket pairs are not close-on-exec; no child may inherit them.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (err != 0) die("posix_spawn: " + std::string(std::strerror(err)));
  return {pid, fds[0]};
}

std::string floorRun(const std::string& program, const std::vector<std::string>& args) {
  const FloorChild c = floorSpawn(program, args);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(c.fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(c.fd);
  int status;
  while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

struct FloorHttp {
  std::string url;
  std::string body;
  curl_slist* headers = nullptr;
  std::mutex mu;
  std::vector<CURL*> idle;  // every handle made is kept: the cheapest a pool can be

  static size_t onData(char* data, size_t, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, n);
    return n;
  }

  std::string post() {
    CURL* h = nullptr;
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        h = idle.back();
        idle.pop_back();
      }
    }
    if (h == nullptr) {
      h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    }
    std::string reply;
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(h) != CURLE_OK) reply.clear();
    std::lock_guard lock(mu);
    idle.push_back(h);
    return reply;
  }
};

// Runs like the daemon: until killed.
int floorMain(const std::string& url, const std::string& bodyFile) {
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  static FloorHttp http;
  http.url = url + "/engines/davinci/completions";
  {
    std::ifstream in(bodyFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    http.body = ss.str();
  }
  http.headers = curl_slist_append(http.headers, "Content-Type: application/json");
  http.headers = curl_slist_append(http.headers, "Authorization: Bearer bench-key");
  http.headers = curl_slist_append(http.headers, "Expect:");

  // The client is looked up on PATH once.
  static std::string keybase;
  {
    std::string_view path = std::getenv("PATH") ? std::getenv("PATH") : "";
    while (keybase.empty() && !path.empty()) {
      const std::size_t colon = std::min(path.find(':'), path.size());
      const std::string candidate = std::string(path.substr(0, colon)) + "/keybase";
      if (access(candidate.c_str(), X_OK) == 0) keybase = candidate;
      path.remove_prefix(std::min(colon + 1, path.size()));
    }
    if (keybase.empty()) die("floor: no keybase on PATH");
  }

  const FloorChild listener = floorSpawn(keybase, {"keybase", "chat", "api-listen"});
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
        floorRun(keybase, {"keybase", "chat", "api", "-m", floorReadRequest(conv)});
        const std::string reply = http.post();
        const std::string text(quotedAfter(reply, R"("text":")"));
        floorRun(keybase, {"keybase", "chat", "api", "-m", floorSendRequest(conv, text)});
      }).detach();
    }
    pending.erase(0, start);
  }
  for (;;) pause();
}

// ---------------------------------------------------------------------------------------
// Observing processes.

struct ProcStatus {
  long rssAnonKb = 0;
  long vmRssKb = 0;
  long threads = 0;
};

ProcStatus readStatus(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    const auto value = [&] { return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10); };
    if (line.rfind("RssAnon:", 0) == 0) s.rssAnonKb = value();
    if (line.rfind("VmRSS:", 0) == 0) s.vmRssKb = value();
    if (line.rfind("Threads:", 0) == 0) s.threads = value();
  }
  return s;
}

// utime + stime of the process itself (every thread, living or ended; children excluded), s.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos) die("unreadable /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  long long utime = 0, stime = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoll(f);
    if (i == 15) stime = std::stoll(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Follows a stand-in folder's calls.jsonl and notes when each send request was recorded.
class CallsWatcher {
 public:
  explicit CallsWatcher(const std::string& path) {
    fileFd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    if (fileFd_ < 0 || inotifyFd_ < 0 || stopFd_ < 0) die("watching " + path);
    if (inotify_add_watch(inotifyFd_, path.c_str(), IN_MODIFY) < 0) die("inotify " + path);
    thread_ = std::thread([this] { run(); });
  }
  ~CallsWatcher() {
    const std::uint64_t one = 1;
    (void)!write(stopFd_, &one, sizeof one);
    thread_.join();
    close(fileFd_);
    close(inotifyFd_);
    close(stopFd_);
  }

  std::size_t sends() const {
    std::lock_guard lock(mu_);
    return sendTimes_.size();
  }
  std::size_t reactions() const {
    std::lock_guard lock(mu_);
    return reactions_;
  }
  std::size_t reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  // When the n-th send (1 = first) was seen, waiting for it up to `timeout`.
  std::optional<std::int64_t> waitForSend(std::size_t n, milliseconds timeout) const {
    std::unique_lock lock(mu_);
    if (!seen_.wait_for(lock, timeout, [&] { return sendTimes_.size() >= n; })) return {};
    return sendTimes_[n - 1];
  }

 private:
  void run() {
    std::string pending;
    char buf[65536];
    for (;;) {
      pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(fds, 2, 100) < 0 && errno != EINTR) die("poll");
      if (fds[1].revents != 0) return;
      while (read(inotifyFd_, buf, sizeof buf) > 0) {
      }
      for (;;) {
        const ssize_t n = read(fileFd_, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
      }
      const std::int64_t t = nowNs();
      std::size_t sends = 0, reads = 0, reactions = 0, start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string_view line(pending.data() + start, end - start);
        if (line.find(R"("method":"send")") != std::string_view::npos) ++sends;
        if (line.find(R"("method":"read")") != std::string_view::npos) ++reads;
        if (line.find(R"("method":"reaction")") != std::string_view::npos) ++reactions;
      }
      pending.erase(0, start);
      if (sends + reads + reactions == 0) continue;
      {
        std::lock_guard lock(mu_);
        sendTimes_.insert(sendTimes_.end(), sends, t);
        reads_ += reads;
        reactions_ += reactions;
      }
      seen_.notify_all();
    }
  }

  int fileFd_ = -1, inotifyFd_ = -1, stopFd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable seen_;
  std::vector<std::int64_t> sendTimes_;
  std::size_t reads_ = 0, reactions_ = 0;
};

std::string listenLine(std::uint64_t id, const std::string& conv) {
  return R"({"type":"chat","source":"remote","msg":{"id":)" + std::to_string(id) +
         R"(,"conversation_id":")" + conv +
         R"(","channel":{"name":"alice,bot1","public":false,"members_type":"impteamnative",)"
         R"("topic_type":"chat"},"sender":{"uid":"u1","username":"alice","device_id":"d1",)"
         R"("device_name":"phone"},"sent_at":1600000000,"content":{"type":"text","text":)"
         R"({"body":"hi"}}},"pagination":{"next":"","previous":"","num":0,"last":false}})"
         "\n";
}

std::string summary(std::uint64_t id, const std::string& user, const std::string& body) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"conversation_id":"c1","channel":{"name":"alice,bot1","public":false,)"
         R"("members_type":"impteamnative","topic_type":"chat"},"sender":{"uid":"u1",)"
         R"("username":")" +
         user +
         R"(","device_id":"d1","device_name":"phone"},"sent_at":1600000000,)"
         R"("content":{"type":"text","text":{"body":")" +
         body + R"("}}})";
}

std::string readReply() {
  return R"({"result":{"messages":[{"msg":)" + summary(3, "alice", "hi") + R"(},{"msg":)" +
         summary(2, "bot1", "hello, how can I help?") + R"(},{"msg":)" +
         summary(1, "alice", "good morning") + "}]}}\n";
}

struct Options {
  std::string bot;
  std::string self;
  std::string out;
  std::string logDir;
  int rounds = 7;
  int messages = 2000;
  int inFlight = 1000;
  int latencyMessages = 60;
  int completions = 100;
  std::string only;  // comma-separated sections to run; empty: all

  bool runs(std::string_view section) const {
    return only.empty() ||
           ("," + only + ",").find("," + std::string(section) + ",") != std::string::npos;
  }
};

// One process under test, the bot or the floor, with its own stand-in folder and feed.
class Subject {
 public:
  enum class Kind { kBot, kFloor };

  Subject(Kind kind, const Options& opt, const std::string& baseUrl,
          std::vector<std::string> extraEnv = {}, const std::string& bodyFile = "")
      : kind_(kind), keybase_(std::make_unique<FakeKeybase>()) {
    keybase_->setStatus(R"({"Username":"bot1","LoggedIn":true})"
                        "\n");
    keybase_->setApiReply("read", readReply());
    keybase_->setApiReply("send", R"({"result":{"message":"message sent"}})"
                                  "\n");
    watcher_ = std::make_unique<CallsWatcher>(keybase_->dir() + "/calls.jsonl");
    feed_ = std::make_unique<ListenFeed>(*keybase_);

    std::vector<std::string> base;
    for (auto& e : FakeKeybase::currentEnvironment()) {
      if (e.rfind("OPENAI_", 0) != 0 && e.rfind("SSL_CERT_", 0) != 0) base.push_back(std::move(e));
    }
    std::vector<std::string> env = keybase_->environmentFor(std::move(base));
    env.push_back("OPENAI_API_KEY=bench-key");
    env.push_back("OPENAI_BASE_URL=" + baseUrl);
    for (auto& e : extraEnv) env.push_back(std::move(e));
    std::vector<std::string> args;
    if (kind == Kind::kBot) {
      args = {opt.bot};
    } else {
      args = {opt.self, "--floor", baseUrl, bodyFile};
    }
    static int serial = 0;
    logPath_ = opt.logDir + "/" + (kind == Kind::kBot ? "bot-" : "floor-") +
               std::to_string(++serial) + ".log";
    pid_ = spawn(args, env, logPath_);
    if (!feed_->open(seconds(10))) die(name() + ": the listener did not start");
    // Settle: the process is up and its listener reads the feed.
    std::this_thread::sleep_for(milliseconds(50));
    idleThreads_ = readStatus(pid_).threads;
  }

  ~Subject() {
    // SIGTERM first, so that a process run under a profiler can write its report.
    kill(pid_, SIGTERM);
    int status;
    const auto until = std::chrono::steady_clock::now() + seconds(10);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    feed_->close();
    if (const pid_t l = keybase_->listenerPid(); l > 0) kill(l, SIGKILL);
    feed_.reset();
    watcher_.reset();
  }

  std::string name() const { return kind_ == Kind::kBot ? "bot" : "floor"; }
  pid_t pid() const { return pid_; }
  const FakeKeybase& keybase() const { return *keybase_; }
  const CallsWatcher& watcher() const { return *watcher_; }

  // Writes the listen lines for `n` new messages; returns when they are in the pipe.
  void feed(std::size_t n) {
    std::string lines;
    for (std::size_t i = 0; i < n; ++i) {
      ++nextId_;
      lines += listenLine(nextId_, "c" + std::to_string(nextId_));
    }
    if (!feed_->write(lines, seconds(60))) die(name() + ": feeding the listener failed");
    fed_ += n;
  }
  std::size_t fed() const { return fed_; }

  // Until the process is back to its idle thread count: every run has ended.
  void waitQuiet() const {
    const auto until = std::chrono::steady_clock::now() + seconds(60);
    while (readStatus(pid_).threads > idleThreads_) {
      if (std::chrono::steady_clock::now() > until) die(name() + ": runs did not end");
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  std::int64_t waitForSend(std::size_t n) const {
    auto t = watcher_->waitForSend(n, seconds(120));
    if (!t) {
      die(name() + ": only " + std::to_string(watcher_->sends()) + " of " + std::to_string(n) +
          " sends arrived (" + std::to_string(watcher_->reactions()) + " reactions); see " +
          logPath_);
    }
    return *t;
  }

  // Error lines the process wrote.
  std::size_t logLines() const {
    std::ifstream in(logPath_);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

 private:
  static pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& logPath) {
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (err != 0) die("starting " + args[0] + ": " + std::strerror(err));
    return pid;
  }

  Kind kind_;
  std::unique_ptr<FakeKeybase> keybase_;
  std::unique_ptr<CallsWatcher> watcher_;
  std::unique_ptr<ListenFeed> feed_;
  std::string logPath_;
  pid_t pid_ = -1;
  long idleThreads_ = 0;
  std::uint64_t nextId_ = 0;
  std::size_t fed_ = 0;
};

std::unique_ptr<HttpTestServer> startServer(bool hold = false,
                                            std::optional<replybot::testing::TlsFiles> tls = {}) {
  auto s = HttpTestServer::start(
      [hold](const HttpRequest&) {
        HttpReply r = HttpReply::response(200, std::string(kCompletionReply));
        if (hold) r.held();
        return r;
      },
      std::move(tls));
  if (!s.ok()) die("completion server: " + s.error().text());
  return std::move(s).value();
}

// ---------------------------------------------------------------------------------------
// Statistics and the table.

struct Spread {
  double median = 0, min = 0, max = 0;
};

Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

std::string fmt(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string show(const Spread& s, int decimals) {
  return fmt(s.median, decimals) + " (" + fmt(s.min, decimals) + ".." + fmt(s.max, decimals) + ")";
}

struct Row {
  std::string metric, bot, floor, compare, aim, met;
};

std::string table(const std::vector<Row>& rows) {
  std::vector<std::size_t> w(6, 0);
  const Row head{"metric", "bot", "floor", "bot vs floor", "aim", "met"};
  auto all = rows;
  all.insert(all.begin(), head);
  for (const auto& r : all) {
    const std::string* cells[] = {&r.metric, &r.bot, &r.floor, &r.compare, &r.aim, &r.met};
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], cells[i]->size());
  }
  std::string out;
  for (const auto& r : all) {
    const std::string* cells[] = {&r.metric, &r.bot, &r.floor, &r.compare, &r.aim, &r.met};
    for (int i = 0; i < 6; ++i) {
      out += *cells[i];
      if (i < 5) out += std::string(w[i] - cells[i]->size() + 2, ' ');
    }
    out += "\n";
  }
  return out;
}

void progress(const std::string& text) {
  std::fprintf(stderr, "e2e bench: %s\n", text.c_str());
}

// ---------------------------------------------------------------------------------------
// The measurements.

struct Burst {
  double seconds = 0;
  double cpuSeconds = 0;
};

// `n` messages at once: from the first line fed to the n-th send recorded; CPU until every
// run has ended.
Burst burst(Subject& s, std::size_t n) {
  s.waitQuiet();
  const std::size_t target = s.watcher().sends() + n;
  const double cpu0 = cpuSeconds(s.pid());
  const std::int64_t t0 = nowNs();
  s.feed(n);
  const std::int64_t t1 = s.waitForSend(target);
  s.waitQuiet();
  const double cpu1 = cpuSeconds(s.pid());
  return {static_cast<double>(t1 - t0) / 1e9, cpu1 - cpu0};
}

// One message with nothing else in flight: from its line fed to its send recorded, in ms.
double latencyMs(Subject& s) {
  s.waitQuiet();
  std::this_thread::sleep_for(milliseconds(2));
  const std::size_t target = s.watcher().sends() + 1;
  const std::int64_t t0 = nowNs();
  s.feed(1);
  const std::int64_t t1 = s.waitForSend(target);
  return static_cast<double>(t1 - t0) / 1e6;
}

void checkSameRequests(const Subject& bot, const Subject& floor) {
  // Conversation c1 is the first message each was fed.
  for (const char* method : {"read", "send"}) {
    std::optional<std::string> a, b;
    for (const auto& c : bot.keybase().apiCalls(method)) {
      if (c.conversationId == "c1") a = c.request;
    }
    for (const auto& c : floor.keybase().apiCalls(method)) {
      if (c.conversationId == "c1") b = c.request;
    }
    if (!a || !b || *a != *b) {
      die(std::string("the floor's ") + method + " request differs from the bot's:\n  bot:   " +
          a.value_or("(none)") + "\n  floor: " + b.value_or("(none)"));
    }
  }
}

int benchMain(const Options& opt) {
  signal(SIGPIPE, SIG_IGN);
  // Thousands of runs in flight need descriptors (pipes, sockets) in the bot and the server.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  FakeKeybase::markInheritedDescriptorsCloseOnExec();

  std::vector<Row> rows;
  std::string details;  // every round's numbers, below the table
  {
    // Other work on the machine shows in the spread; say how busy it was.
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    details += "load average at the start: " + load + "\n";
  }
  const std::size_t N = static_cast<std::size_t>(opt.messages);

  // --- 1, 2, 4: throughput, CPU and latency, bot and floor side by side. ---
  const std::string bodyFile = opt.logDir + "/completion-body.json";
  if (opt.runs("throughput") || opt.runs("latency") || opt.runs("memory")) {
    auto server = startServer();
    const std::string url = server->baseUrl() + "/v1";
    Subject bot(Subject::Kind::kBot, opt, url);
    // The floor posts the body the bot wrote.
    bot.feed(1);
    bot.waitForSend(1);
    bot.waitQuiet();
    { std::ofstream(bodyFile, std::ios::binary) << server->requests().front().body; }
    Subject floor(Subject::Kind::kFloor, opt, url, {}, bodyFile);
    floor.feed(1);
    floor.waitForSend(1);
    floor.waitQuiet();
    checkSameRequests(bot, floor);

    // Warm-up bursts, not counted.
    burst(bot, N / 10);
    burst(floor, N / 10);

    std::vector<double> botRate, floorRate, wallRatio, botCpu, floorCpu, cpuRatio;
    for (int r = 0; r < opt.rounds && opt.runs("throughput"); ++r) {
      progress("throughput round " + std::to_string(r + 1) + "/" + std::to_string(opt.rounds));
      // Alternate which goes first, so drift in the machine falls on both.
      // Connections each opened to the completion server during its burst.
      Burst b, f;
      std::size_t botConns = 0, floorConns = 0;
      const auto timed = [&](Subject& s, std::size_t& conns) {
        const std::size_t before = server->connectionsAccepted();
        const Burst result = burst(s, N);
        conns = server->connectionsAccepted() - before;
        return result;
      };
      if (r % 2 == 0) {
        b = timed(bot, botConns);
        f = timed(floor, floorConns);
      } else {
        f = timed(floor, floorConns);
        b = timed(bot, botConns);
      }
      botRate.push_back(static_cast<double>(N) / b.seconds);
      floorRate.push_back(static_cast<double>(N) / f.seconds);
      wallRatio.push_back(b.seconds / f.seconds);
      botCpu.push_back(b.cpuSeconds / static_cast<double>(N) * 1e6);
      floorCpu.push_back(f.cpuSeconds / static_cast<double>(N) * 1e6);
      cpuRatio.push_back(b.cpuSeconds / f.cpuSeconds);
      details += "throughput round " + std::to_string(r + 1) + ": bot " + fmt(b.seconds, 3) +
                 " s wall, " + fmt(b.cpuSeconds, 2) + " s CPU; floor " + fmt(f.seconds, 3) +
                 " s wall, " + fmt(f.cpuSeconds, 2) + " s CPU; new connections bot " +
                 std::to_string(botConns) + ", floor " + std::to_string(floorConns) + "\n";
    }
    const Spread wr = spread(wallRatio), cr = spread(cpuRatio);
    if (opt.runs("throughput")) {
      rows.push_back({"throughput, " + std::to_string(N) + " at once (msg/s)",
                      show(spread(botRate), 0), show(spread(floorRate), 0), "wall x" + show(wr, 2),
                      "<= x1.25", wr.median <= 1.25 ? "yes" : "NO"});
      rows.push_back({"CPU of the process per message (us)", show(spread(botCpu), 1),
                      show(spread(floorCpu), 1), "x" + show(cr, 2), "<= x1.2",
                      cr.median <= 1.2 ? "yes" : "NO"});
    }

    std::vector<double> botLat, floorLat, added;
    for (int r = 0; r < opt.rounds && opt.runs("latency"); ++r) {
      progress("latency round " + std::to_string(r + 1) + "/" + std::to_string(opt.rounds));
      // Message by message in turn, so that drift in the machine falls on both alike.
      std::vector<double> bs, fs;
      for (int i = 0; i < opt.latencyMessages; ++i) {
        bs.push_back(latencyMs(bot));
        fs.push_back(latencyMs(floor));
      }
      const double b = spread(bs).median, f = spread(fs).median;
      details += "latency round " + std::to_string(r + 1) + ": bot " + fmt(b, 3) + " ms, floor " +
                 fmt(f, 3) + " ms (medians of " + std::to_string(opt.latencyMessages) + ")\n";
      botLat.push_back(b);
      floorLat.push_back(f);
      added.push_back(b - f);
    }
    const Spread ad = spread(added);
    if (opt.runs("latency"))
      rows.push_back(
          {"latency, one at a time (ms, median of " + std::to_string(opt.latencyMessages) + ")",
           show(spread(botLat), 2), show(spread(floorLat), 2), show(ad, 2) + " ms added", "< +2 ms",
           ad.median < 2 ? "yes" : "NO"});

    if (bot.watcher().reactions() != 0 || floor.watcher().reactions() != 0) {
      die("some runs failed (reactions posted); see " + opt.logDir);
    }
    if (bot.watcher().sends() != bot.fed() || floor.watcher().sends() != floor.fed()) {
      die("sends and messages fed do not match");
    }
    if (const std::size_t n = bot.logLines(); n != 0) {
      progress("warning: the bot logged " + std::to_string(n) + " lines; see " + opt.logDir);
    }
  }

  // --- 3: memory, idle and with runs in flight. ---
  if (opt.runs("memory")) {
    std::vector<double> idleAnon, idleRss, peakAnon, peakRss, perRun, afterAnon, floorPerRun;
    for (int r = 0; r < std::max(1, opt.rounds / 2 + 1); ++r) {
      progress("memory round " + std::to_string(r + 1));
      for (const auto kind : {Subject::Kind::kBot, Subject::Kind::kFloor}) {
        auto server = startServer();
        const std::string url = server->baseUrl() + "/v1";
        Subject s(kind, opt, url, {}, bodyFile);
        s.feed(1);
        s.waitForSend(1);
        s.waitQuiet();
        std::this_thread::sleep_for(milliseconds(100));
        const ProcStatus idle = readStatus(s.pid());
        server->setHandler([](const HttpRequest&) {
          return HttpReply::response(200, std::string(kCompletionReply)).held();
        });
        s.feed(static_cast<std::size_t>(opt.inFlight));
        if (!server->waitForHeld(static_cast<std::size_t>(opt.inFlight), seconds(120))) {
          die(s.name() + ": only " + std::to_string(server->held()) + " requests in flight");
        }
        ProcStatus peak;
        for (int i = 0; i < 5; ++i) {
          std::this_thread::sleep_for(milliseconds(100));
          const ProcStatus now = readStatus(s.pid());
          peak.rssAnonKb = std::max(peak.rssAnonKb, now.rssAnonKb);
          peak.vmRssKb = std::max(peak.vmRssKb, now.vmRssKb);
        }
        server->releaseHeld();
        s.waitForSend(1 + static_cast<std::size_t>(opt.inFlight));
        s.waitQuiet();
        std::this_thread::sleep_for(milliseconds(100));
        const ProcStatus after = readStatus(s.pid());
        const double per = static_cast<double>(peak.rssAnonKb - idle.rssAnonKb) / opt.inFlight;
        if (kind == Subject::Kind::kFloor) {
          floorPerRun.push_back(per);
          continue;
        }
        idleAnon.push_back(idle.rssAnonKb / 1024.0);
        idleRss.push_back(idle.vmRssKb / 1024.0);
        peakAnon.push_back(peak.rssAnonKb / 1024.0);
        peakRss.push_back(peak.vmRssKb / 1024.0);
        afterAnon.push_back(after.rssAnonKb / 1024.0);
        perRun.push_back(per);
        details += "memory round " + std::to_string(r + 1) + ": bot RssAnon idle " +
                   std::to_string(idle.rssAnonKb) + " kB, in flight " +
                   std::to_string(peak.rssAnonKb) + " kB, after " +
                   std::to_string(after.rssAnonKb) + " kB\n";
      }
    }
    const Spread ia = spread(idleAnon), pr = spread(perRun);
    rows.push_back({"idle RssAnon (MB)", show(ia, 2), "", "VmRSS " + show(spread(idleRss), 2),
                    "<= 8 MB", ia.median <= 8 ? "yes" : "NO"});
    rows.push_back({"RssAnon, " + std::to_string(opt.inFlight) + " runs in flight (MB)",
                    show(spread(peakAnon), 1), "", "VmRSS " + show(spread(peakRss), 1), "", ""});
    rows.push_back({"RssAnon per run in flight (KB)", show(pr, 1), show(spread(floorPerRun), 1), "",
                    "<= 150 KB", pr.median <= 150 ? "yes" : "NO"});
    rows.push_back({"RssAnon idle after that (MB)", show(spread(afterAnon), 2), "", "", "", ""});
  }

  // --- 5: connection reuse over HTTPS. ---
  if (opt.runs("https")) {
    auto certs = replybot::testing::makeTestCertificates();
    if (!certs.ok()) die("test certificates: " + certs.error().text());
    std::vector<double> full, resumed, conns;
    for (int r = 0; r < 3; ++r) {
      progress("https round " + std::to_string(r + 1) + "/3");
      auto server = startServer(false, certs.value()->serverFiles());
      Subject bot(Subject::Kind::kBot, opt, server->baseUrl() + "/v1",
                  {"SSL_CERT_FILE=" + certs.value()->caFile});
      for (int i = 0; i < opt.completions; ++i) {
        bot.waitQuiet();
        bot.feed(1);
        bot.waitForSend(static_cast<std::size_t>(i + 1));
      }
      bot.waitQuiet();
      if (bot.watcher().reactions() != 0) die("https runs failed; see " + opt.logDir);
      full.push_back(static_cast<double>(server->fullHandshakes()));
      resumed.push_back(static_cast<double>(server->resumedHandshakes()));
      conns.push_back(static_cast<double>(server->connectionsAccepted()));
    }
    const Spread f = spread(full);
    rows.push_back(
        {"TLS full handshakes per " + std::to_string(opt.completions) + " sequential completions",
         show(f, 0), "",
         "resumed " + show(spread(resumed), 0) + ", connections " + show(spread(conns), 0), "1",
         f.median <= 1 ? "yes" : "NO"});
  }

  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  details += "load average at the end: " + load + "\n";
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string out = "replybot end-to-end benchmark: " + std::to_string(opt.rounds) +
                    " rounds, median (min..max) over rounds; " + std::string(host) + ", " +
                    std::to_string(std::thread::hardware_concurrency()) + " CPUs, " +
                    std::string(curl_version()).substr(0, std::string(curl_version()).find(' ')) +
                    "\n\n" + table(rows) + "\n" + details;
  std::fputs(out.c_str(), stdout);
  if (!opt.out.empty()) std::ofstream(opt.out) << out;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--floor") return floorMain(argv[2], argv[3]);
  Options opt;
#ifdef REPLYBOT_BIN
  opt.bot = REPLYBOT_BIN;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--bot") {
      opt.bot = next();
    } else if (a == "--out") {
      opt.out = next();
    } else if (a == "--rounds") {
      opt.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--messages") {
      opt.messages = std::max(10, std::atoi(next().c_str()));
    } else if (a == "--only") {
      opt.only = next();
    } else if (a == "--in-flight") {
      opt.inFlight = std::max(1, std::atoi(next().c_str()));
    } else {
      die("usage: replybot_bench_e2e [--bot PATH] [--out FILE] [--rounds N] [--messages N] "
          "[--in-flight N] [--only throughput,latency,memory,https]");
    }
  }
  if (opt.bot.empty()) die("no --bot given");
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this executable");
  opt.self.assign(self, static_cast<std::size_t>(n));
  const std::size_t slash = opt.out.rfind('/');
  opt.logDir =
      (slash == std::string::npos ? std::string(".") : opt.out.substr(0, slash)) + "/e2e-logs";
  mkdir(opt.logDir.c_str(), 0755);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return benchMain(opt);
}
