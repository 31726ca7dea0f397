#include "e2e_subject.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "e2e/chat_fixtures.h"
#include "support/process_info.h"

namespace replybot::bench {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Monotonic, so a change of the wall clock cannot distort a difference between two stamps. The
// cast comes before the multiplication to keep it in 64 bits: 2 s and 5 ns give 2000000005.
std::int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void die(const std::string& why) {
  std::fprintf(stderr, "e2e bench: %s\n", why.c_str());
  std::exit(1);
}

CallsWatcher::CallsWatcher(const std::string& path) {
  // O_CREAT matters because inotify can only watch a path that exists, and the log may not have
  // been written yet. Reading starts at offset 0, so lines already there are counted too.
  fileFd_ = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  if (fileFd_ < 0 || inotifyFd_ < 0 || stopFd_ < 0) die("watching " + path);
  if (inotify_add_watch(inotifyFd_, path.c_str(), IN_MODIFY) < 0) die("inotify " + path);
  // Started last: the thread uses all three descriptors as soon as it runs.
  thread_ = std::thread([this] { run(); });
}

CallsWatcher::~CallsWatcher() {
  // Any nonzero value makes the eventfd readable, which ends run(). The join must come before the
  // closes, or the thread could poll a closed descriptor.
  const std::uint64_t one = 1;
  (void)!write(stopFd_, &one, sizeof one);
  thread_.join();
  close(fileFd_);
  close(inotifyFd_);
  close(stopFd_);
}

std::size_t CallsWatcher::sends() const {
  std::lock_guard lock(mu_);
  return sendTimes_.size();
}

std::size_t CallsWatcher::reactions() const {
  std::lock_guard lock(mu_);
  return reactions_;
}

// n must be at least 1, as it indexes n - 1; Subject::waitForSend answers 0 itself. Stamps are
// only ever appended, so the n-th one never changes once seen.
std::optional<std::int64_t> CallsWatcher::waitForSend(std::size_t n, milliseconds timeout) const {
  std::unique_lock lock(mu_);
  if (!seen_.wait_for(lock, timeout, [&] { return sendTimes_.size() >= n; })) return {};
  return sendTimes_[n - 1];
}

std::optional<std::string> CallsWatcher::firstRequest(const std::string& method) const {
  const std::string tag = R"({"Method":")" + method + '"';
  std::lock_guard lock(mu_);
  for (const auto& r : firstConversation_) {
    if (r.rfind(tag, 0) == 0) return r;
  }
  return std::nullopt;
}

void CallsWatcher::run() {
  constexpr std::string_view kApi = "api ";
  std::string pending;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // The 100 ms limit makes the log be read again even when no event came. After EINTR revents
    // are still 0, so the pass simply goes on.
    if (poll(fds, 2, 100) < 0 && errno != EINTR) die("poll");
    if (fds[1].revents != 0) return;
    // The events' content is not needed, only the wake-up. Draining them before reading the log
    // means that a line written after the read raises a new event and is not missed.
    while (read(inotifyFd_, buf, sizeof buf) > 0) {
    }
    for (;;) {
      const ssize_t n = read(fileFd_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    // One stamp serves the whole pass: three send lines read together get the same time, taken
    // after the read.
    const std::int64_t t = nowNs();
    std::size_t sends = 0, reactions = 0, start = 0;
    std::vector<std::string> first;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.rfind(kApi, 0) != 0) continue;
      line.remove_prefix(kApi.size());
      // The closing quote is part of the prefix, so a longer method name starting with "send" does
      // not count.
      if (line.rfind(R"({"Method":"send")", 0) == 0) ++sends;
      if (line.rfind(R"({"Method":"reaction")", 0) == 0) ++reactions;
      if (line.find(R"("conversation_id":"c1")") != std::string_view::npos) {
        first.emplace_back(line);
      }
    }
    // An unfinished last line stays in pending and is completed by a later read.
    pending.erase(0, start);
    if (sends + reactions + first.size() == 0) continue;
    {
      std::lock_guard lock(mu_);
      sendTimes_.insert(sendTimes_.end(), sends, t);
      reactions_ += reactions;
      for (auto& r : first) firstConversation_.push_back(std::move(r));
    }
    seen_.notify_all();
  }
}

namespace {

testing::Msg message(std::uint64_t id, std::string sender, std::string body) {
  testing::Msg m;
  m.id = id;
  m.conv = "c1";
  m.sender = std::move(sender);
  m.body = std::move(body);
  return m;
}

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.rfind(prefix, 0) == 0;
}

}  // namespace

Subject::Subject(Kind kind, const std::string& executable, const std::string& baseUrl,
                 std::vector<std::string> extraEnv)
    : kind_(kind) {
  using testing::entry;
  keybase_.setStatus(R"({"Username":"bot1","LoggedIn":true})"
                     "\n");
  // Every conversation has the same short history, newest first.
  keybase_.setApiReply("read", testing::readReply({
                                   entry(message(3, "alice", "hi")),
                                   entry(message(2, "bot1", "hello, how can I help?")),
                                   entry(message(1, "alice", "good morning")),
                               }));
  keybase_.setApiReply("send", R"({"result":{"message":"message sent"}})"
                               "\n");
  watcher_ = std::make_unique<CallsWatcher>(keybase_.dir() + "/calls.log");
  feed_ = std::make_unique<testing::ListenFeed>(keybase_);

  std::vector<std::string> env;
  std::string path = "/usr/bin:/bin";
  for (auto& e : testing::FakeKeybase::currentEnvironment()) {
    if (startsWith(e, "PATH=")) {
      path = e.substr(5);
    } else if (!startsWith(e, "OPENAI_") && !startsWith(e, "SSL_CERT_") &&
               !startsWith(e, "FAKE_KEYBASE_DIR=") && !startsWith(e, "REPLYBOT_")) {
      env.push_back(std::move(e));
    }
  }
  env.push_back("PATH=" + std::string(REPLYBOT_FAST_KEYBASE_DIR) + ":" + path);
  env.push_back("FAKE_KEYBASE_DIR=" + keybase_.dir());
  env.push_back("OPENAI_API_KEY=bench-key");
  env.push_back("OPENAI_BASE_URL=" + baseUrl);
  for (auto& e : extraEnv) env.push_back(std::move(e));
  process_ = std::make_unique<testing::DaemonProcess>(executable, env);
  if (!feed_->open(seconds(10))) die(name() + ": the listener did not start");
}

Subject::~Subject() {
  // A normal stop first, so that a process run under a profiler can write its report.
  process_->terminate(seconds(10));
  feed_->close();  // a listener left blocked on the FIFO sees its end and exits
}

// Ids run on across calls: feed(3) and then feed(2) use c1 to c3, then c4 and c5. The very first
// message thus gets c1, the conversation the watcher keeps requests for.
void Subject::feed(std::size_t n) {
  std::string lines;
  for (std::size_t i = 0; i < n; ++i) {
    ++nextId_;
    testing::Msg m;
    m.id = nextId_;
    m.conv = "c" + std::to_string(nextId_);
    m.body = "hi";
    lines += testing::listenLine(m);
  }
  if (!feed_->write(lines, seconds(60))) die(name() + ": feeding the listener failed");
  fed_ += n;
}

// The sends are awaited first because a low child count alone could mean that the messages have
// not been picked up yet. The child count is still needed after that, as a send is recorded while
// the child that made it may be running. The one child allowed to remain is the listener.
void Subject::waitQuiet() const {
  waitForSend(fed_);
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  while (testing::childCount(pid()) > 1) {
    if (std::chrono::steady_clock::now() > until) die(name() + ": runs did not end");
    std::this_thread::sleep_for(milliseconds(1));
  }
}

std::int64_t Subject::waitForSend(std::size_t n) const {
  if (n == 0) return nowNs();
  auto t = watcher_->waitForSend(n, seconds(120));
  // The counts and the process's own output go into the message, since a missing send cannot be
  // explained from the log alone.
  if (!t) {
    std::string out;
    for (const auto& line : output()) out += "\n  " + line;
    die(name() + ": only " + std::to_string(watcher_->sends()) + " of " + std::to_string(n) +
        " sends arrived (" + std::to_string(watcher_->reactions()) + " reactions); output:" + out);
  }
  return *t;
}

std::vector<std::string> Subject::output() const {
  std::vector<std::string> lines;
  for (const auto& l : process_->lines()) lines.push_back(l.text);
  return lines;
}

}  // namespace replybot::bench
