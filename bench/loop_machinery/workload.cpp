/*
 * Supplies what surrounds the event loop in a variant program: the prepared child command and HTTP
 * request, the steps of a run that need no waiting, the batch figures and the command loop.
 * variantMain() builds one Workload and one machinery, then hands the machinery a new Batch for
 * each command read from stdin. The machinery calls spawn(), reap(), newExchange() and succeeded()
 * in that order for a run, between the batch's started() and finished(). The Workload's strings
 * and lists are set up once and then shared by pointer among all runs, so they must stay unchanged
 * and outlive the machinery.
 */
#include "loop_machinery/workload.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>

#ifndef P_PIDFD
// Some C library headers lack this waitid() id type; 3 is its number in the Linux interface.
#define P_PIDFD 3
#endif

extern char** environ;

namespace replybot::bench::loop {
namespace {

// Ends the whole variant, for set-up and command errors. The message goes to stderr because stdout
// carries the answers.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "loop variant: %s\n", why.c_str());
  std::exit(1);
}

// An empty value counts as not set.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') die(std::string(name) + " is not set");
  return v;
}

// Covers all threads of this process but not its children. Seconds and microseconds are summed
// apart: 1.6 s user and 2.7 s system give 3 + 1.3 = 4.3.
double ownCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// "Threads:" of our own status; read a few times per batch, not per run.
long ownThreads() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // The newline ties the match to the start of a line; with it the label is 9 characters long, and
  // strtol() skips the blank after it.
  const char* at = std::strstr(buf, "\nThreads:");
  return at == nullptr ? -1 : std::strtol(at + 9, nullptr, 10);
}

std::size_t appendBounded(char* data, std::size_t size, std::size_t count, void* sink) {
  auto* body = static_cast<std::string*>(sink);
  const std::size_t n = size * count;
  // A chunk is taken whole or not at all: with 1048000 bytes held, 1000 more would pass 1048576,
  // so none of them is kept.
  if (body->size() + n > kMaxReplyBody) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

}  // namespace

Workload::Workload() : url_(env("LOOP_BENCH_URL") + "/v1/engines/davinci/completions") {
  // The read request of a run as the daemon writes it, and a prompt of a typical size.
  args_ = {env("LOOP_BENCH_KEYBASE"), "chat", "api", "-m",
           R"({"Method":"read","Params":{"Options":{"channel":{"name":""},"conversation_id":")"
           R"(0000f0b5c2c2211c8d67ed15afc7dc39d9a2e4e8b5a7f2ac6b1e8d8b03a9c1e2f","pagination":)"
           R"({"num":20}}}})"};
  // These pointers lead into args_, which must not change from here on. The same holds for
  // candidatePaths_ and candidates_.
  for (auto& a : args_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  candidates_ = programCandidates(args_[0], std::getenv("PATH"));
  for (auto& c : candidates_) candidatePaths_.push_back(c.data());
  candidatePaths_.push_back(nullptr);
  // The prompt is pasted into the JSON text as it stands, so its line breaks are written as a
  // backslash and an n, the JSON escape.
  std::string prompt =
      "The following is a conversation with an AI assistant named mybot. The assistant is "
      "helpful, creative, clever, and very friendly.\\n\\n";
  for (int i = 0; i < 12; ++i) prompt += "alice: a message of an ordinary length, say this one\\n";
  prompt += "mybot:";
  body_ = R"({"prompt":[")" + prompt +
          R"("],"max_tokens":80,"n":null,"logprobs":null,"echo":false,"stop":["\n"],)"
          R"("presence_penalty":0,"frequency_penalty":0})";
  headers_ = curl_slist_append(headers_, "Content-Type: application/json");
  headers_ = curl_slist_append(headers_, "Authorization: Bearer sk-bench");
  // A header with no value removes the one curl would add, so no request waits for a "100
  // Continue".
  headers_ = curl_slist_append(headers_, "Expect:");
}

Workload::~Workload() {
  // The easy handles refer to this list without copying it; variantMain() destroys the machinery
  // first.
  curl_slist_free_all(headers_);
}

int Workload::spawn(StartedProcess& child, int& stdoutRead) const {
  int fds[2];
  // Close-on-exec keeps other children from inheriting the write end, which would hold back the
  // end of this pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  // Only our end is non-blocking: the child writes as any program does.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const int err = startProcess(argv_.data(), environ, candidatePaths_.data(), fds[1], -1, child);
  // Closed on success too: while our copy of the write end is open, the reader cannot see the end
  // of the output.
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return err;
  }
  stdoutRead = fds[0];
  return 0;
}

// Leaves the pidfd open for the caller to close.
bool Workload::reap(const StartedProcess& child) {
  siginfo_t info{};
  while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(child.pidFd), &info, WEXITED) !=
         0) {
    // libuv's poll handle and Asio's descriptor make the pidfd non-blocking, and a pidfd
    // turns readable a moment before its child can be reaped: waitid then fails with EAGAIN.
    // Made blocking again, waitid waits that moment out.
    if (errno == EAGAIN) {
      fcntl(child.pidFd, F_SETFL, fcntl(child.pidFd, F_GETFL) & ~O_NONBLOCK);
      continue;
    }
    if (errno != EINTR) {
      std::fprintf(stderr, "run: waitid: %s\n", std::strerror(errno));
      return false;
    }
  }
  // A child killed by a signal has another si_code, and si_status is then the signal number, so
  // both are tested.
  const bool ok = info.si_code == CLD_EXITED && info.si_status == 0;
  if (!ok)
    std::fprintf(stderr, "run: the child ended with code %d, status %d\n", info.si_code,
                 info.si_status);
  return ok;
}

CURL* Workload::newExchange(std::string* body, void* owner) const {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) die("curl_easy_init");
  curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
  // curl does not copy the POST data, so body_ is shared by all exchanges in flight.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body_.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBounded);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, owner);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  // The transfer's own limit, which ends it with an error. A run's limit timer, by contrast, sets
  // a flag.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  return easy;
}

bool Workload::succeeded(CURL* easy, CURLcode result) {
  // Stays 0 when no response arrived, which the message then shows.
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const bool ok = result == CURLE_OK && status == 200;
  if (!ok)
    std::fprintf(stderr, "run: exchange failed: %s, status %ld\n", curl_easy_strerror(result),
                 status);
  return ok;
}

void Workload::configure(CURLM* multi, long maxConnections) {
  // Every run in flight holds a connection (HTTP/1.1); keep them all for the next batch.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxConnections);
  // 0 means no limit per host; with one, transfers beyond it would queue inside curl.
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
}

// At least one run in flight is allowed, since with 0 wantsStart() would stay false and a batch
// with runs to do would not end.
Batch::Batch(std::size_t inFlight, std::size_t total)
    : inFlight_(std::max<std::size_t>(inFlight, 1)),
      total_(total),
      wallStart_(Clock::now()),
      cpuStart_(ownCpuSeconds()) {
  latencyUs_.reserve(total);
  peakThreads_ = ownThreads();
}

Clock::time_point Batch::started() {
  ++started_;
  // Samples the threads when the batch first fills, at the 200th start for 200 in flight. The
  // clock is read afterwards, so the sampling is not part of this run's latency.
  if (started_ == std::min(inFlight_, total_)) peakThreads_ = std::max(peakThreads_, ownThreads());
  return Clock::now();
}

void Batch::finished(Clock::time_point startedAt, bool ok) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - startedAt).count();
  latencyUs_.push_back(static_cast<std::uint32_t>(us));
  if (!ok) ++failed_;
  ++ended_;
  // Samples about eight times per batch: every 125 ends for 1000 runs, and at every end when there
  // are fewer than 16.
  if (ended_ % std::max<std::size_t>(total_ / 8, 1) == 0) {
    peakThreads_ = std::max(peakThreads_, ownThreads());
  }
}

std::string Batch::report() const {
  const double cpu = ownCpuSeconds() - cpuStart_;
  const double wall = std::chrono::duration<double>(Clock::now() - wallStart_).count();
  std::vector<std::uint32_t> lat = latencyUs_;
  std::sort(lat.begin(), lat.end());
  const auto at = [&](double q) {
    // For 20 latencies, 0.99 gives 19.8 and so index 19, the largest; the minimum keeps the index
    // within the list.
    return lat.empty() ? 0u
                       : lat[std::min(lat.size() - 1, static_cast<std::size_t>(q * lat.size()))];
  };
  const double n = static_cast<double>(std::max<std::size_t>(ended_, 1));
  char line[256];
  // Wall time is the batch's elapsed time divided by its runs, not a run's duration: 2 s for 1000
  // runs gives 2000 us, however many overlapped.
  std::snprintf(line, sizeof line, "ok %.2f %.2f %u %u %ld %zu", cpu * 1e6 / n, wall * 1e6 / n,
                at(0.5), at(0.99), peakThreads_, failed_);
  return line;
}

int variantMain(const std::function<std::unique_ptr<Machinery>(const Workload&)>& make) {
  // Three descriptors per run in flight (pipe, pidfd, socket) and curl's own.
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  // A process may raise its soft limit up to the hard one without privileges.
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) die("curl_global_init");
  {
    // The inner block destroys the machinery and then the workload before curl_global_cleanup(),
    // which must come after the last use of curl.
    const Workload workload;
    const std::unique_ptr<Machinery> machinery = make(workload);
    std::string word;
    while (std::cin >> word) {
      if (word == "quit") break;
      std::size_t inFlight = 0, total = 0;
      if (word != "batch" || !(std::cin >> inFlight >> total)) die("bad command");
      Batch batch(inFlight, total);
      machinery->run(batch);
      // std::endl flushes, as the driver waits for this line before it goes on.
      std::cout << batch.report() << std::endl;
    }
  }
  curl_global_cleanup();
  return 0;
}

}  // namespace replybot::bench::loop
