// The workload of the loop machinery benchmark (bench/loop_machinery_bench.cpp), shared by
// every variant so that only the machinery differs between them.
//
// One run, as a run of the daemon would be on a single event loop:
//   1. start the stand-in client (`keybase chat api -m <read request>`) through the project's
//      clone-based spawn (chattool/child_spawn.h), its stdout a non-blocking pipe;
//   2. read that pipe to its end;
//   3. learn the child's exit through its pidfd becoming readable, then reap it (waitid);
//   4. one POST of a completion request through libcurl's multi socket interface, to the
//      epoll completion stand-in, on a keep-alive connection;
// with one time limit (30 s) armed at the start and cancelled at the end.
//
// Each variant is a program of its own, so that its binary, its libraries, its threads and
// its memory are its own. It reads commands on stdin and answers each on stdout, one line:
//   batch <in-flight> <runs>  ->  "ok <own CPU us/run> <wall us/run> <latency p50 us>
//                                   <latency p99 us> <peak threads> <failed runs>"
//   quit
// The driver reads /proc/<pid>/status of the variant between and during batches.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chattool/child_spawn.h"

namespace replybot::bench::loop {

constexpr std::chrono::seconds kRunLimit{30};
// Bounds for what a run keeps of the child's output and of the reply body.
constexpr std::size_t kMaxChildOutput = 1 << 20;
constexpr std::size_t kMaxReplyBody = 1 << 20;

// What every variant needs that is not the machinery: the child's command line, the request,
// and the bookkeeping of a batch.
class Workload {
 public:
  Workload();  // from the environment: LOOP_BENCH_URL, LOOP_BENCH_KEYBASE (path), PATH
  ~Workload();
  Workload(const Workload&) = delete;
  Workload& operator=(const Workload&) = delete;

  // Starts the child with its stdout on a new pipe; `stdoutRead` gets the pipe's read end,
  // non-blocking and close-on-exec. Returns 0 or an errno (nothing left open then).
  int spawn(StartedProcess& child, int& stdoutRead) const;
  // Reaps the child whose pidfd became readable; true when it exited with status 0.
  static bool reap(const StartedProcess& child);

  // A new easy handle for one exchange: the reply body is appended to `*body` (bounded),
  // `owner` is its CURLINFO_PRIVATE.
  CURL* newExchange(std::string* body, void* owner) const;
  // The easy handle's result: the transfer succeeded with status 200.
  static bool succeeded(CURL* easy, CURLcode result);

  // The multi handle's options every variant sets the same way.
  static void configure(CURLM* multi, long maxConnections);

 private:
  std::vector<std::string> args_;
  std::vector<char*> argv_;
  std::vector<std::string> candidates_;
  std::vector<char*> candidatePaths_;  // candidates_ as the spawn takes them, nullptr-ended
  std::string url_, body_;
  curl_slist* headers_ = nullptr;
};

using Clock = std::chrono::steady_clock;

// One batch: `total` runs, at most `inFlight` at once. The variant starts a run whenever
// wantsStart() is true, reports each end with finished(), and stops its loop once done().
class Batch {
 public:
  Batch(std::size_t inFlight, std::size_t total);
  bool wantsStart() const { return started_ < total_ && started_ - ended_ < inFlight_; }
  Clock::time_point started();
  void finished(Clock::time_point startedAt, bool ok);
  bool done() const { return ended_ == total_; }
  std::string report() const;  // the "ok ..." line, from the start of the batch until now

 private:
  std::size_t inFlight_, total_;
  std::size_t started_ = 0, ended_ = 0, failed_ = 0;
  long peakThreads_ = 0;
  std::vector<std::uint32_t> latencyUs_;
  Clock::time_point wallStart_;
  double cpuStart_;
};

// A variant: runs one batch to its end on its machinery. Created once per process, so that
// the multi handle's connections outlive a batch.
class Machinery {
 public:
  virtual ~Machinery() = default;
  virtual void run(Batch& batch) = 0;
};

// The variant program's main: curl's global set-up, the descriptor limit raised, then the
// command loop on stdin and stdout.
int variantMain(const std::function<std::unique_ptr<Machinery>(const Workload&)>& make);

}  // namespace replybot::bench::loop
