// End-to-end benchmark: the built daemon beside the floor (bench/e2e_floor.cpp), both against
// the same fast stand-ins in the same run: the static stand-in client (bench/fast_keybase.cpp)
// and the epoll completion stand-in (bench/epoll_completion_server.h); the sequential TLS
// figure uses the tests' scripted server, which counts handshakes, and the nginx rows put
// Debian's nginx (bench/nginx_front.h) in front of the epoll stand-in, the daemon running
// against its plain and its TLS (HTTP/2) listener in turn. Each process is fed through its own
// stand-in folder's listen FIFO and observed the same way, by following the folder's call
// log. CPU and memory are read from /proc/PID of the process itself (children excluded).
//
// Usage: replybot_bench_e2e [--bot PATH] [--floor PATH] [--out FILE] [--rounds N]
//                           [--messages N] [--in-flight N]
//                           [--only throughput,latency,memory,https,nginx]
//                           [--profile FILE [--call-graph fp|dwarf]]
// --profile records the daemon alone (perf record with call graphs, attached to it) through
// --rounds bursts of --messages and prints no table.
#include <curl/curl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e_subject.h"
#include "e2e_table.h"
#include "epoll_completion_server.h"
#include "nginx_front.h"
#include "standins/local_http_server.h"
#include "support/process_info.h"

// POSIX leaves this declaration to the program. It is used to hand the bench's own environment on
// to perf.
extern char** environ;

namespace replybot::bench {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpTestServer;

constexpr std::string_view kCompletionReply =
    R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"davinci",)"
    R"("choices":[{"text":" hello","index":0,"logprobs":null,"finish_reason":"stop"}]})";

// Printed between the report's heading and its table, so that a saved report explains what its
// floor column means.
constexpr const char* kFloorIs =
    "floor: per message, on a thread of its own, two posix_spawn runs of the stand-in client\n"
    "with a pipe read to its end and waitpid, and one keep-alive HTTP/1.1 exchange over a plain\n"
    "socket (no HTTP library, no JSON); the daemon's own request texts, byte for byte. Both\n"
    "run against the same static stand-in client and epoll completion stand-in.\n";

// The defaults hold unless main() replaces them from the command line. `latencyMessages` and
// `completions` have no option, `logDir` is derived from `out`, and a non-empty `profile` selects
// profileMain() over benchMain().
struct Options {
  std::string bot;
  std::string floor;
  std::string out;
  std::string logDir;
  std::string profile;
  std::string callGraph =
      "fp";  // perf's --call-graph; "dwarf" sees through frame-pointer-less code
  int rounds = 7;
  int messages = 2000;
  int inFlight = 1000;
  int latencyMessages = 60;
  int completions = 100;
  std::string only;  // comma-separated sections to run; empty: all

  bool runs(std::string_view section) const {
    // Both sides are wrapped in commas so that whole names match: "https,nginx" becomes
    // ",https,nginx,", which contains ",nginx," but not ",http,". Spaces are not trimmed, so
    // "memory, https" selects memory alone, and an unknown name selects nothing.
    return only.empty() ||
           ("," + only + ",").find("," + std::string(section) + ",") != std::string::npos;
  }
};

void progress(const std::string& text) {
  // Progress goes to stderr so that stdout carries the report and nothing else.
  std::fprintf(stderr, "e2e bench: %s\n", text.c_str());
}

// The two figures cover different spans: `seconds` ends at the last send, while `cpuSeconds` runs
// on until the process is quiet again.
struct Burst {
  double seconds = 0;
  double cpuSeconds = 0;
};

// `n` messages at once: from the first line fed to the n-th send recorded; CPU until every
// run has ended.
Burst burst(Subject& s, std::size_t n) {
  // Work left from earlier messages would be charged to this burst's CPU and could delay its
  // sends, so the process has to be idle before either clock is read.
  s.waitQuiet();
  // fed() counts from the process's start, so the target is a running total and must be taken
  // before feed() raises it. After the one message of startPair() and a warm-up of 200, a burst of
  // 2000 waits for send 2201.
  const std::size_t target = s.fed() + n;
  const double cpu0 = testing::cpuSeconds(s.pid());
  const std::int64_t t0 = nowNs();
  s.feed(n);
  const std::int64_t t1 = s.waitForSend(target);
  // A run still has work to do after its send is recorded. Waiting here brings that work into the
  // CPU figure, and since `t1` is already taken the wall time does not grow.
  s.waitQuiet();
  const double cpu1 = testing::cpuSeconds(s.pid());
  return {static_cast<double>(t1 - t0) / 1e9, cpu1 - cpu0};
}

// One message with nothing else in flight: from its line fed to its send recorded, in ms.
double latencyMs(Subject& s) {
  // The wait ends the previous message's run, and the short sleep after it lets the process
  // settle, so the line meets an idle process.
  s.waitQuiet();
  std::this_thread::sleep_for(milliseconds(2));
  const std::int64_t t0 = nowNs();
  s.feed(1);
  // fed() already includes the line just written, so this waits for the send that belongs to it.
  const std::int64_t t1 = s.waitForSend(s.fed());
  return static_cast<double>(t1 - t0) / 1e6;
}

// The comparison with the floor means something only if both do the same work, so a difference in
// the first read or send request stops the bench. Each process must have handled a message before
// this is called, or there is no request to compare.
void checkSameRequests(const Subject& bot, const Subject& floor) {
  for (const char* method : {"read", "send"}) {
    const auto a = bot.watcher().firstRequest(method);
    const auto b = floor.watcher().firstRequest(method);
    // A request missing on both sides would compare equal, so absence is tested before the texts
    // are.
    if (!a || !b || *a != *b) {
      die(std::string("the floor's ") + method + " request differs from the bot's:\n  bot:   " +
          a.value_or("(none)") + "\n  floor: " + b.value_or("(none)"));
    }
  }
}

// Call this once the process is quiet: a message still in flight has been fed but not yet sent and
// would count as a mismatch. Failed runs and wrong counts end the bench, while unexpected output
// is just reported.
void checkClean(const Subject& s) {
  if (s.watcher().reactions() != 0) die(s.name() + ": some runs failed (reactions posted)");
  if (s.watcher().sends() != s.fed()) die(s.name() + ": sends and messages fed do not match");
  if (const auto out = s.output(); !out.empty()) {
    progress("warning: the " + s.name() + " wrote " + std::to_string(out.size()) +
             " lines, the first: " + out.front());
  }
}

// The daemon and the floor up against `server`, the floor posting the body the daemon wrote.
struct Pair {
  // Held by pointer because the floor cannot be constructed until the bot has run once and its
  // request body is on disk.
  std::unique_ptr<Subject> bot, floor;
};

// The order matters. The bot handles one message first, so the first body the server saw is the
// bot's; that body is saved, and then the floor is started with it. This needs a server that has
// served nobody before. Both processes come back quiet with one message fed.
Pair startPair(const Options& opt, const EpollCompletionServer& server) {
  const std::string url = server.baseUrl() + "/v1";
  Pair p;
  p.bot = std::make_unique<Subject>(Subject::Kind::kBot, opt.bot, url);
  p.bot->feed(1);
  p.bot->waitQuiet();
  // The stream that writes this file is a temporary, closed at the end of its statement, so the
  // whole body is on disk before the floor starts and is told the path.
  const std::string bodyFile = opt.logDir + "/completion-body.json";
  { std::ofstream(bodyFile, std::ios::binary) << server.firstBody(); }
  p.floor = std::make_unique<Subject>(Subject::Kind::kFloor, opt.floor, url,
                                      std::vector<std::string>{"REPLYBOT_FLOOR_BODY=" + bodyFile});
  p.floor->feed(1);
  p.floor->waitQuiet();
  checkSameRequests(*p.bot, *p.floor);
  return p;
}

// perf record attached to the daemon alone, through `rounds` bursts.
int profileMain(const Options& opt) {
  EpollCompletionServer server{std::string(kCompletionReply)};
  Subject bot(Subject::Kind::kBot, opt.bot, server.baseUrl() + "/v1");
  const std::size_t n = static_cast<std::size_t>(opt.messages);
  // The warm-up comes before perf is started, so first-use costs stay out of the profile.
  burst(bot, n / 10);
  const std::string pid = std::to_string(bot.pid());
  std::vector<std::string> args = {"perf",        "record", "-F",        "1999", "--call-graph",
                                   opt.callGraph, "-o",     opt.profile, "-p",   pid};
  std::vector<char*> argv;
  // posix_spawnp wants a null-terminated array of pointers. These point into the strings of
  // `args`, which must therefore stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t perf = -1;
  if (posix_spawnp(&perf, "perf", nullptr, nullptr, argv.data(), environ) != 0) die("perf");
  std::this_thread::sleep_for(milliseconds(500));  // perf attaches to every thread first
  for (int r = 0; r < opt.rounds; ++r) {
    const Burst b = burst(bot, n);
    progress("profile burst " + std::to_string(r + 1) + ": " + fmt(b.seconds, 3) + " s wall, " +
             fmt(b.cpuSeconds, 2) + " s CPU");
  }
  // On SIGINT perf stops recording and finishes its output file. The wait that follows makes sure
  // this is done before the daemon goes away and the function returns.
  kill(perf, SIGINT);
  int status = 0;
  waitpid(perf, &status, 0);
  checkClean(bot);
  return 0;
}

// The CPUs this process may run on (taskset narrows them; the daemon inherits the mask).
int usableCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // A failed call gives 0, which leaves the thread limit in the memory section at 4. With a mask
  // of two CPUs the result is 2 and the limit 6.
  return sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
}

// Each section starts its own servers and processes, adds its verdicts to `rows` and its raw
// numbers to `details`, and shares nothing else with the others, so any selection of them can run.
// One report is put together at the end. A missed target shows as "NO" in the table and does not
// change the exit status.
int benchMain(const Options& opt) {
  std::vector<Row> rows;
  std::string details;  // every round's numbers, below the table
  {
    // Other work on the machine shows in the spread; say how busy it was.
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    details += "load average at the start: " + load + "\n";
  }
  const std::size_t N = static_cast<std::size_t>(opt.messages);

  // Throughput and latency use the same pair of processes and the same warm-up, so the set-up is
  // needed when either is selected, and each loop below tests for its own section.
  if (opt.runs("throughput") || opt.runs("latency")) {
    // Declared before the pair, so it is destroyed after it and the processes have their server
    // for as long as they live.
    EpollCompletionServer server{std::string(kCompletionReply)};
    Pair p = startPair(opt, server);
    Subject& bot = *p.bot;
    Subject& floor = *p.floor;
    // Warm-up bursts, not counted.
    burst(bot, N / 10);
    burst(floor, N / 10);

    // One entry per round. The ratios are formed within a round, from two bursts run back to back,
    // and the spread is taken over those ratios, so slow drift between rounds mostly cancels out.
    std::vector<double> botRate, floorRate, wallRatio, botCpu, floorCpu, cpuRatio, botNew, floorNew;
    for (int r = 0; r < opt.rounds && opt.runs("throughput"); ++r) {
      progress("throughput round " + std::to_string(r + 1) + "/" + std::to_string(opt.rounds));
      // Connections each opened to the completion server during its burst.
      Burst b, f;
      std::size_t botConns = 0, floorConns = 0;
      const auto timed = [&](Subject& s, std::size_t& conns) {
        // The server's count covers both processes, so the difference belongs to `s` only because
        // burst() leaves a process quiet and the other one is fed nothing meanwhile.
        const std::size_t before = server.connectionsAccepted();
        const Burst result = burst(s, N);
        conns = server.connectionsAccepted() - before;
        return result;
      };
      // Alternate which goes first, so drift in the machine falls on both.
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
      // Seconds of CPU for the burst become microseconds per message: 0.1 s over 2000 messages is
      // 50 us.
      botCpu.push_back(b.cpuSeconds / static_cast<double>(N) * 1e6);
      floorCpu.push_back(f.cpuSeconds / static_cast<double>(N) * 1e6);
      cpuRatio.push_back(b.cpuSeconds / f.cpuSeconds);
      botNew.push_back(static_cast<double>(botConns));
      floorNew.push_back(static_cast<double>(floorConns));
      details += "throughput round " + std::to_string(r + 1) + ": bot " + fmt(b.seconds, 3) +
                 " s wall, " + fmt(b.cpuSeconds, 2) + " s CPU; floor " + fmt(f.seconds, 3) +
                 " s wall, " + fmt(f.cpuSeconds, 2) + " s CPU; new connections bot " +
                 std::to_string(botConns) + ", floor " + std::to_string(floorConns) + "\n";
    }
    if (opt.runs("throughput")) {
      const Spread wr = spread(wallRatio), cr = spread(cpuRatio);
      // The verdict looks at the median of the per-round ratios. A single bad round shows in the
      // printed range but does not decide the outcome.
      rows.push_back({"throughput, " + std::to_string(N) + " at once (msg/s)",
                      show(spread(botRate), 0), show(spread(floorRate), 0), "wall x" + show(wr, 2),
                      "<= x1.1", wr.median <= 1.1 ? "yes" : "NO"});
      rows.push_back({"CPU of the process per message (us)", show(spread(botCpu), 1),
                      show(spread(floorCpu), 1), "x" + show(cr, 2), "<= x1.2",
                      cr.median <= 1.2 ? "yes" : "NO"});
      const Spread bn = spread(botNew);
      // The limit allows one new connection per message; the floor's count stands beside it for
      // comparison.
      rows.push_back({"new connections per burst, after the floor's", show(bn, 0),
                      show(spread(floorNew), 0), "", "<= " + std::to_string(N),
                      bn.median <= static_cast<double>(N) ? "yes" : "NO"});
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
      // Each round is reduced to its median first, so a few slow messages among the 60 do not move
      // it. The spread printed later is over these round medians.
      const double b = spread(bs).median, f = spread(fs).median;
      details += "latency round " + std::to_string(r + 1) + ": bot " + fmt(b, 3) + " ms, floor " +
                 fmt(f, 3) + " ms (medians of " + std::to_string(opt.latencyMessages) + ")\n";
      botLat.push_back(b);
      floorLat.push_back(f);
      // The difference is taken round by round, and its median is what the target judges: 1.3 ms
      // against 1.0 ms adds 0.3 ms and passes.
      added.push_back(b - f);
    }
    if (opt.runs("latency")) {
      const Spread ad = spread(added);
      rows.push_back(
          {"latency, one at a time (ms, median of " + std::to_string(opt.latencyMessages) + ")",
           show(spread(botLat), 2), show(spread(floorLat), 2), show(ad, 2) + " ms added",
           "< 0.5 ms", ad.median < 0.5 ? "yes" : "NO"});
    }
    // checkClean() compares sends with messages fed, so nothing may still be in flight.
    bot.waitQuiet();
    floor.waitQuiet();
    checkClean(bot);
    checkClean(floor);
  }

  if (opt.runs("memory")) {
    std::vector<double> idleAnon, idleRss, peakAnon, peakRss, perRun, afterAnon, afterGrowth,
        floorPerRun, peakThreads;
    // Half the rounds plus one: 7 gives 4, and 1 gives 1.
    const int rounds = std::max(1, opt.rounds / 2 + 1);
    for (int r = 0; r < rounds; ++r) {
      progress("memory round " + std::to_string(r + 1) + "/" + std::to_string(rounds));
      // Server and processes are new in every round, so the idle figure comes from a process that
      // has handled one message and not from a heap grown by an earlier round.
      EpollCompletionServer server{std::string(kCompletionReply)};
      Pair p = startPair(opt, server);
      for (Subject* s : {p.bot.get(), p.floor.get()}) {
        std::this_thread::sleep_for(milliseconds(100));
        const testing::ProcStatus idle = testing::readStatus(s->pid());
        // The server must hold before the lines are fed. Otherwise the first requests would be
        // answered while later ones are still starting, and the runs would never all be in flight
        // together.
        server.hold();
        s->feed(static_cast<std::size_t>(opt.inFlight));
        if (!server.waitForHeld(static_cast<std::size_t>(opt.inFlight), seconds(120))) {
          die(s->name() + ": only " + std::to_string(server.held()) + " requests in flight");
        }
        // Five samples, 100 ms apart. Each field keeps its own maximum, so the three peaks need
        // not come from the same moment.
        testing::ProcStatus peak;
        for (int i = 0; i < 5; ++i) {
          std::this_thread::sleep_for(milliseconds(100));
          const testing::ProcStatus now = testing::readStatus(s->pid());
          peak.rssAnonKb = std::max(peak.rssAnonKb, now.rssAnonKb);
          peak.vmRssKb = std::max(peak.vmRssKb, now.vmRssKb);
          peak.threads = std::max(peak.threads, now.threads);
        }
        server.release();
        s->waitQuiet();
        // Growth over idle shared among the runs: from 2000 kB to 17000 kB with 1000 in flight is
        // 15 kB each.
        const double per = static_cast<double>(peak.rssAnonKb - idle.rssAnonKb) / opt.inFlight;
        // The floor is measured for this one figure, so it skips the long wait and the other
        // columns, which stay empty for it in the table.
        if (s == p.floor.get()) {
          floorPerRun.push_back(per);
          continue;
        }
        // Memory the burst leaves behind once the process has had time to give it back.
        std::this_thread::sleep_for(seconds(5));
        const testing::ProcStatus after = testing::readStatus(s->pid());
        idleAnon.push_back(idle.rssAnonKb / 1024.0);
        idleRss.push_back(idle.vmRssKb / 1024.0);
        peakAnon.push_back(peak.rssAnonKb / 1024.0);
        peakRss.push_back(peak.vmRssKb / 1024.0);
        afterAnon.push_back(after.rssAnonKb / 1024.0);
        // This can be negative if the process ends up smaller than it was when idle was read.
        afterGrowth.push_back((after.rssAnonKb - idle.rssAnonKb) / 1024.0);
        perRun.push_back(per);
        peakThreads.push_back(static_cast<double>(peak.threads));
        details += "memory round " + std::to_string(r + 1) + ": bot RssAnon idle " +
                   std::to_string(idle.rssAnonKb) + " kB, in flight " +
                   std::to_string(peak.rssAnonKb) + " kB, 5 s after " +
                   std::to_string(after.rssAnonKb) + " kB; threads in flight " +
                   std::to_string(peak.threads) + "\n";
      }
      checkClean(*p.bot);
      checkClean(*p.floor);
    }
    const Spread ia = spread(idleAnon), pr = spread(perRun), ag = spread(afterGrowth);
    rows.push_back({"idle RssAnon (MB)", show(ia, 2), "", "VmRSS " + show(spread(idleRss), 2),
                    "<= 2 MB", ia.median <= 2 ? "yes" : "NO"});
    rows.push_back({"RssAnon, " + std::to_string(opt.inFlight) + " runs in flight (MB)",
                    show(spread(peakAnon), 1), "", "VmRSS " + show(spread(peakRss), 1), "", ""});
    const Spread th = spread(peakThreads);
    // Eight usable CPUs allow 12 threads, however many runs are in flight.
    const int threadsAllowed = usableCpus() + 4;
    rows.push_back({"threads, " + std::to_string(opt.inFlight) + " runs in flight", show(th, 0), "",
                    "", "<= " + std::to_string(threadsAllowed) + " (CPUs + 4)",
                    th.median <= threadsAllowed ? "yes" : "NO"});
    rows.push_back({"RssAnon per run in flight (KB)", show(pr, 1), show(spread(floorPerRun), 1), "",
                    "<= 20 KB", pr.median <= 20 ? "yes" : "NO"});
    rows.push_back({"RssAnon 5 s after the last of those ended (MB)", show(spread(afterAnon), 2),
                    "", "idle +" + show(ag, 2), "<= idle + 1 MB", ag.median <= 1 ? "yes" : "NO"});
  }

  if (opt.runs("https")) {
    auto certs = testing::makeTestCertificates();
    if (!certs.ok()) die("test certificates: " + certs.error().text());
    std::vector<double> full, resumed, conns;
    // This section runs three rounds whatever --rounds says. Each has a new server, whose counters
    // start at zero, and a new daemon, which has no TLS session to resume on its first connection.
    for (int r = 0; r < 3; ++r) {
      progress("https round " + std::to_string(r + 1) + "/3");
      auto started = HttpTestServer::start(
          [](const HttpRequest&) {
            return HttpReply::response(200, std::string(kCompletionReply));
          },
          certs.value()->serverFiles());
      if (!started.ok()) die("completion server: " + started.error().text());
      auto server = std::move(started).value();
      // OpenSSL reads this variable for its trusted certificates. It makes the daemon accept the
      // certificate signed by the test authority.
      Subject bot(Subject::Kind::kBot, opt.bot, server->baseUrl() + "/v1",
                  {"SSL_CERT_FILE=" + certs.value()->caFile});
      for (int i = 0; i < opt.completions; ++i) {
        // Waiting before each message keeps the completions strictly one after another, so two
        // never need a connection at the same time and one full handshake can be enough for all of
        // them.
        bot.waitQuiet();
        bot.feed(1);
      }
      bot.waitQuiet();
      checkClean(bot);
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

  if (opt.runs("nginx")) {
    // The daemon twice, against nginx's plain listener and its TLS one (HTTP/2), both in
    // front of the same epoll stand-in; bursts alternate between the two.
    auto certs = testing::makeTestCertificates();
    if (!certs.ok()) die("test certificates: " + certs.error().text());
    EpollCompletionServer upstream{std::string(kCompletionReply)};
    const std::string up = upstream.baseUrl();
    // nginx needs just the port, which is the text after the last colon: a URL ending in ":8080"
    // gives 8080.
    const auto upPort = static_cast<std::uint16_t>(std::stoi(up.substr(up.rfind(':') + 1)));
    NginxFront front(certs.value()->dir, certs.value()->certFile, certs.value()->keyFile, upPort);
    // Both daemons get this setting although just one speaks TLS, so their environments do not
    // differ.
    const std::vector<std::string> trust = {"SSL_CERT_FILE=" + certs.value()->caFile};
    Subject plain(Subject::Kind::kBot, opt.bot, front.plainUrl() + "/v1", trust);
    Subject tls(Subject::Kind::kBot, opt.bot, front.tlsUrl() + "/v1", trust);
    // The warm-up lets both daemons open their first connections, and the TLS one make its first
    // handshake, before anything is counted.
    burst(plain, N / 10);
    burst(tls, N / 10);
    std::vector<double> plainCpu, tlsCpu, ratio, tlsConns, tlsFull, plainConns, secondConns,
        plainSecond;
    for (int r = 0; r < opt.rounds; ++r) {
      progress("nginx round " + std::to_string(r + 1) + "/" + std::to_string(opt.rounds));
      const auto timed = [&](Subject& s, NginxFront::Counts& counts) {
        // The mark limits the counts to what nginx saw from this burst on. As in the throughput
        // section, they belong to `s` because the other daemon is quiet.
        const std::size_t from = front.mark();
        const Burst b = burst(s, N);
        counts = front.countSince(from);
        return b;
      };
      Burst p, t;
      NginxFront::Counts pc, tc, plainAgain;
      // A second plain burst at once: the kept connections of the first should serve it.
      const auto plainTwice = [&] {
        p = timed(plain, pc);
        // The second burst's timing is dropped; its connection counts are what it is run for.
        timed(plain, plainAgain);
      };
      if (r % 2 == 0) {
        plainTwice();
        t = timed(tls, tc);
      } else {
        t = timed(tls, tc);
        plainTwice();
      }
      // A second HTTPS burst at once: the connections of the first should serve it.
      NginxFront::Counts again;
      timed(tls, again);
      plainCpu.push_back(p.cpuSeconds / static_cast<double>(N) * 1e6);
      tlsCpu.push_back(t.cpuSeconds / static_cast<double>(N) * 1e6);
      // Both bursts belong to the same round, so this ratio shows what HTTPS adds in CPU with the
      // machine in much the same state.
      ratio.push_back(t.cpuSeconds / p.cpuSeconds);
      tlsConns.push_back(static_cast<double>(tc.connections));
      tlsFull.push_back(static_cast<double>(tc.fullHandshakes));
      plainConns.push_back(static_cast<double>(pc.connections));
      // A second burst's connections that nginx had not seen before: the ones it opened.
      secondConns.push_back(static_cast<double>(again.newConnections));
      plainSecond.push_back(static_cast<double>(plainAgain.newConnections));
      details += "nginx round " + std::to_string(r + 1) + ": plain " + fmt(p.cpuSeconds, 2) +
                 " s CPU, " + std::to_string(pc.connections) + " connections; https " +
                 fmt(t.cpuSeconds, 2) + " s CPU, " + std::to_string(tc.connections) +
                 " connections, " + std::to_string(tc.fullHandshakes) +
                 " full handshakes; second https burst " + std::to_string(again.connections) +
                 " connections (" + std::to_string(again.newConnections) +
                 " new), second plain burst " + std::to_string(plainAgain.connections) + " (" +
                 std::to_string(plainAgain.newConnections) + " new)\n";
    }
    const Spread cr = spread(ratio), tconn = spread(tlsConns), tfull = spread(tlsFull);
    // In the nginx rows there is no floor: the bot's column holds the HTTPS figure here and the
    // floor's column the plain HTTP one.
    rows.push_back({"over nginx: CPU per message, HTTPS | plain HTTP (us)", show(spread(tlsCpu), 1),
                    show(spread(plainCpu), 1), "x" + show(cr, 2), "<= x1.2",
                    cr.median <= 1.2 ? "yes" : "NO"});
    // Division rounded up, plus one: for 2000 messages 2127 / 128 is 16, so 17 connections are
    // allowed.
    const std::size_t allowed = (N + 127) / 128 + 1;
    // The two value columns are used for connections and full handshakes here, and both medians
    // have to stay within the same limit.
    rows.push_back(
        {"over nginx: HTTPS connections | full handshakes per burst", show(tconn, 0),
         show(tfull, 0),
         "plain " + show(spread(plainConns), 0) + ", 2nd https new " + show(spread(secondConns), 0),
         "<= " + std::to_string(allowed),
         tconn.median <= static_cast<double>(allowed) &&
                 tfull.median <= static_cast<double>(allowed)
             ? "yes"
             : "NO"});
    const Spread ps = spread(plainSecond);
    rows.push_back({"over nginx: plain HTTP connections, burst | new in a 2nd at once",
                    show(spread(plainConns), 0), show(ps, 0), "", "2nd: 0",
                    ps.median == 0 ? "yes" : "NO"});
    // The last burst left both daemons quiet, so the totals can be compared now. The TLS daemon is
    // checked once more below, after the memory rounds have fed it further messages.
    checkClean(plain);
    checkClean(tls);

    // Memory with runs in flight over HTTPS: the stand-in behind nginx holds every request.
    std::vector<double> perRun, afterGrowth;
    for (int r = 0; r < std::max(1, opt.rounds / 2); ++r) {
      tls.waitQuiet();
      // Idle as a burst leaves it: the burst's linger and the heap trim are over.
      std::this_thread::sleep_for(seconds(5));
      // Unlike the memory section, this uses the same daemon throughout, so idle is read afresh in
      // every round and growth is counted from there.
      const testing::ProcStatus idle = testing::readStatus(tls.pid());
      upstream.hold();
      tls.feed(static_cast<std::size_t>(opt.inFlight));
      // The count is taken behind nginx, so reaching it proves that every request has passed
      // through the TLS connection and is waiting for its reply.
      if (!upstream.waitForHeld(static_cast<std::size_t>(opt.inFlight), seconds(120))) {
        die("https: only " + std::to_string(upstream.held()) + " requests in flight");
      }
      long peak = 0;
      for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(milliseconds(100));
        peak = std::max(peak, testing::readStatus(tls.pid()).rssAnonKb);
      }
      upstream.release();
      tls.waitQuiet();
      perRun.push_back(static_cast<double>(peak - idle.rssAnonKb) / opt.inFlight);
      std::this_thread::sleep_for(seconds(5));
      const long after = testing::readStatus(tls.pid()).rssAnonKb;
      afterGrowth.push_back(static_cast<double>(after - idle.rssAnonKb) / 1024.0);
      details += "nginx memory round " + std::to_string(r + 1) + ": https RssAnon idle " +
                 std::to_string(idle.rssAnonKb) + " kB, in flight " + std::to_string(peak) +
                 " kB, 5 s after " + std::to_string(after) + " kB\n";
    }
    const Spread pr = spread(perRun), ag = spread(afterGrowth);
    rows.push_back({"over nginx: RssAnon per run in flight, HTTPS (KB)", show(pr, 1), "", "",
                    "<= 25 KB", pr.median <= 25 ? "yes" : "NO"});
    rows.push_back({"over nginx: RssAnon 5 s after, HTTPS (MB above idle)", show(ag, 2), "", "",
                    "<= 1 MB", ag.median <= 1 ? "yes" : "NO"});
    checkClean(tls);
  }

  // Read again so that it can be set against the figure at the start: a large difference hints at
  // other work during the run.
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  details += "load average at the end: " + load + "\n";
  char host[256] = {};
  // The array is zeroed and its last byte is kept out of reach, so the name stays terminated even
  // if it is cut short.
  gethostname(host, sizeof host - 1);
  const int usable = usableCpus();
  const std::string curl = curl_version();
  std::string out = "replybot end-to-end benchmark: " + std::to_string(opt.rounds) +
                    " rounds, median (min..max) over rounds; " + std::string(host) + ", " +
                    std::to_string(usable) + " of " +
                    std::to_string(std::thread::hardware_concurrency()) + " CPUs usable, " +
                    curl.substr(0, curl.find(' ')) + "\n" + kFloorIs + "\n" + table(rows) + "\n" +
                    details;
  std::fputs(out.c_str(), stdout);
  if (!opt.out.empty()) std::ofstream(opt.out) << out;
  return 0;
}

}  // namespace
}  // namespace replybot::bench

int main(int argc, char** argv) {
  using namespace replybot::bench;
  Options opt;
#ifdef REPLYBOT_BIN
  // The build may supply default paths, which --bot and --floor replace because the arguments are
  // read afterwards.
  opt.bot = REPLYBOT_BIN;
#endif
#ifdef REPLYBOT_FLOOR_BIN
  opt.floor = REPLYBOT_FLOOR_BIN;
#endif
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Takes the option's value and moves `i` on to it, so the loop's own step then passes over it.
    // For "--rounds 5" at index 1, `i` becomes 2 here and the loop continues at 3.
    const auto next = [&]() -> std::string {
      if (i + 1 >= argc) die("missing value after " + std::string(a));
      return argv[++i];
    };
    if (a == "--bot") {
      opt.bot = next();
    } else if (a == "--floor") {
      opt.floor = next();
    } else if (a == "--out") {
      opt.out = next();
    } else if (a == "--rounds") {
      // atoi() gives 0 for text that is not a number, so such a value ends up as the minimum of
      // one round.
      opt.rounds = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--messages") {
      // At least 10, because the warm-up bursts use a tenth of this and would otherwise be empty.
      opt.messages = std::max(10, std::atoi(next().c_str()));
    } else if (a == "--only") {
      opt.only = next();
    } else if (a == "--in-flight") {
      // The memory figures are divided by this number, so it must not be zero.
      opt.inFlight = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--profile") {
      opt.profile = next();
    } else if (a == "--call-graph") {
      opt.callGraph = next();
    } else {
      die("usage: replybot_bench_e2e [--bot PATH] [--floor PATH] [--out FILE] [--rounds N] "
          "[--messages N] [--in-flight N] [--only throughput,latency,memory,https,nginx] "
          "[--profile FILE [--call-graph fp|dwarf]]");
    }
  }
  if (opt.bot.empty() || opt.floor.empty()) die("no --bot or --floor given");
  const std::size_t slash = opt.out.rfind('/');
  // The logs go next to the report: "results/e2e.txt" gives "results/e2e-logs", and a bare file
  // name or no --out gives "./e2e-logs".
  opt.logDir =
      (slash == std::string::npos ? std::string(".") : opt.out.substr(0, slash)) + "/e2e-logs";
  // The result is ignored because the directory normally exists from an earlier run. Its parent is
  // not created here.
  mkdir(opt.logDir.c_str(), 0755);

  // The bench's own writes to a process that went away fail with EPIPE instead of ending it;
  // the processes under test are spawned with default dispositions whatever is set here.
  signal(SIGPIPE, SIG_IGN);
  // Thousands of runs in flight need descriptors in the completion stand-in.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // A process may raise its soft limit up to the hard one without privileges. This has to happen
  // before the servers start accepting connections.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  // Close-on-exec takes effect when a program is started, so this must come before the first
  // process is spawned.
  replybot::testing::FakeKeybase::markInheritedDescriptorsCloseOnExec();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return opt.profile.empty() ? benchMain(opt) : profileMain(opt);
}
