// The loop machinery benchmark: the same run (bench/loop_machinery/workload.h: spawn the
// stand-in client, read its pipe to the end, its exit through a pidfd, a time limit armed and
// cancelled, one HTTP exchange through libcurl's multi socket interface) on each event-loop
// machinery that was found at build time, side by side in one run, against one epoll
// completion stand-in in this process and the static stand-in client.
//
// Each variant is a program of its own, started afresh for every configuration, so that its
// threads, memory and binary are its own. Per configuration (runs in flight) and round:
//   warm-up   one batch of 20 runs one at a time (the first connection, lazy set-up);
//   memory    the server holds every request; with all of a batch's runs waiting on their
//             reply, RssAnon and threads are read from /proc/<pid>/status, less RssAnon
//             after the warm-up, per run in flight; then the server answers them;
//   time      a batch of --runs runs (at least three times the in-flight number), own CPU
//             (user + system of the variant, children excluded) and wall time per run.
// The variants run in a different order each round; medians over the rounds, and each
// variant's CPU against the own loop's of the same round. Each CPU set of --cpus ("all" or a
// list such as 0,1) pins this process, the server and the variants. Last, each variant runs
// once under strace -c (its own process only, not its children): system calls per run.
//
// Usage: replybot_bench_loop_machinery [--rounds N] [--in-flight 1,200,2000] [--runs N]
//                                      [--cpus all;0,1] [--syscalls IN-FLIGHT] [--out FILE]
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_table.h"
#include "epoll_completion_server.h"
#include "support/process_info.h"

extern char** environ;

namespace replybot::bench {
namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "loop machinery bench: %s\n", why.c_str());
  std::exit(1);
}

struct Variant {
  std::string name, path, libraries;  // libraries: extra shared objects, ','-separated
};

// Filled in by CMake: "name=path=lib1,lib2" entries separated by '|'.
std::vector<Variant> builtVariants() {
  std::vector<Variant> out;
  std::stringstream all(REPLYBOT_LOOP_VARIANTS);
  std::string entry;
  while (std::getline(all, entry, '|')) {
    const std::size_t a = entry.find('='), b = entry.find('=', a + 1);
    out.push_back({entry.substr(0, a), entry.substr(a + 1, b - a - 1), entry.substr(b + 1)});
  }
  return out;
}

// Bytes an ELF file maps (its SHF_ALLOC sections: code, data, tables), whatever its debug
// information; 0 if it cannot be read.
double mappedKb(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh) || eh.e_shentsize != sizeof(Elf64_Shdr)) {
    return 0;
  }
  in.seekg(static_cast<std::streamoff>(eh.e_shoff));
  double bytes = 0;
  for (int i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    if (!in.read(reinterpret_cast<char*>(&sh), sizeof sh)) return 0;
    if ((sh.sh_flags & SHF_ALLOC) && sh.sh_type != SHT_NOBITS)
      bytes += static_cast<double>(sh.sh_size);
  }
  return bytes / 1024;
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

// Pins every thread of this process (the server's too); children inherit the main thread's.
void pinTo(const std::string& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpus == "all") {
    for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
  } else {
    for (const auto& c : split(cpus, ',')) CPU_SET(std::atoi(c.c_str()), &set);
  }
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = std::atoi(task.path().filename().c_str());
    if (sched_setaffinity(tid, sizeof set, &set) != 0 && cpus != "all") die("sched_setaffinity");
  }
}

// A variant program, fed commands on its stdin, answering on its stdout.
class VariantProcess {
 public:
  // `prefix`: a program that runs the variant (strace), with its arguments.
  VariantProcess(const Variant& v, const std::vector<std::string>& env,
                 const std::vector<std::string>& prefix = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : prefix) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(v.path.c_str()));
    argv.push_back(nullptr);
    const int err = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (err != 0) die("cannot start " + v.path + ": " + std::strerror(err));
    toChild_ = fdopen(in[1], "w");
    fromChild_ = fdopen(out[0], "r");
  }
  ~VariantProcess() {
    std::fputs("quit\n", toChild_);
    std::fclose(toChild_);
    std::fclose(fromChild_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  VariantProcess(const VariantProcess&) = delete;
  VariantProcess& operator=(const VariantProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send(std::size_t inFlight, std::size_t runs) {
    std::fprintf(toChild_, "batch %zu %zu\n", inFlight, runs);
    std::fflush(toChild_);
  }
  // The batch's answer: own CPU us/run, wall us/run, p50, p99, peak threads, failed runs.
  std::vector<double> answer() {
    char line[512];
    if (std::fgets(line, sizeof line, fromChild_) == nullptr) die("a variant ended early");
    std::vector<double> v;
    std::stringstream in(line);
    std::string ok;
    in >> ok;
    double x;
    while (in >> x) v.push_back(x);
    if (ok != "ok" || v.size() != 6) die(std::string("bad answer: ") + line);
    return v;
  }

 private:
  pid_t pid_ = -1;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

struct Sample {
  double cpuUs, wallUs, p50Us, threads, rssKbPerRun, failed;
};

// A markdown table.
std::string markdown(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (std::size_t n = 0; n < rows.size(); ++n) {
    out += "|";
    for (std::size_t i = 0; i < rows[n].size(); ++i) {
      out += " " + rows[n][i] + std::string(width[i] - rows[n][i].size(), ' ') + " |";
    }
    out += "\n";
    if (n == 0) {
      out += "|";
      for (std::size_t w : width) out += std::string(w + 2, '-') + "|";
      out += "\n";
    }
  }
  return out;
}

int run(int argc, char** argv) {
  int rounds = 5;
  std::vector<std::size_t> inFlights = {1, 200, 2000};
  std::size_t minRuns = 1000;
  std::vector<std::string> cpuSets = {"all", "0,1"};
  std::string outPath;
  std::size_t syscallsInFlight = 200;  // 0: no count of system calls
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--rounds") {
      rounds = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--in-flight") {
      inFlights.clear();
      for (const auto& s : split(v, ',')) inFlights.push_back(std::strtoul(s.c_str(), nullptr, 10));
    } else if (a == "--runs") {
      minRuns = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--cpus") {
      cpuSets = split(v, ';');
    } else if (a == "--syscalls") {
      syscallsInFlight = std::strtoul(v.c_str(), nullptr, 10);
    } else if (a == "--out") {
      outPath = v;
    } else {
      die("unknown argument " + a);
    }
  }
  const std::vector<Variant> variants = builtVariants();

  // The stand-in client's folder: a read reply of 20 messages, the call log thrown away.
  char dirTemplate[] = "/tmp/replybot-loop-bench-XXXXXX";
  const std::string dir = mkdtemp(dirTemplate) != nullptr ? dirTemplate : "";
  if (dir.empty()) die("mkdtemp");
  std::filesystem::create_directory(dir + "/api");
  std::filesystem::create_symlink("/dev/null", dir + "/calls.log");
  {
    std::ofstream read(dir + "/api/read.out");
    read << R"({"result":{"messages":[)";
    for (int i = 0; i < 20; ++i) {
      read
          << (i ? "," : "") << R"({"msg":{"id":)" << 100 - i
          << R"(,"sender":{"username":"alice"},"content":{"type":"text","text":{"body":"a message )"
             R"(of an ordinary length, say this one"}},"sent_at_ms":1700000000000}})";
    }
    read << R"(],"pagination":{"num":20}}})"
         << "\n";
  }

  EpollCompletionServer server(
      R"({"id":"cmpl-1","object":"text_completion","created":1,"model":"davinci",)"
      R"("choices":[{"text":" hello","index":0,"logprobs":null,"finish_reason":"stop"}]})");
  const std::vector<std::string> env = {"LOOP_BENCH_URL=" + server.baseUrl(),
                                        "LOOP_BENCH_KEYBASE=" REPLYBOT_LOOP_KEYBASE,
                                        "FAKE_KEYBASE_DIR=" + dir, "PATH=/usr/bin:/bin"};
  signal(SIGPIPE, SIG_IGN);

  std::string report;
  const auto say = [&report](const std::string& s) {
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
    report += s;
  };
  say("loop machinery: per run: spawn of the static stand-in client (clone-based spawn), its pipe\n"
      "read to the end, its exit through a pidfd, a 30 s limit armed and cancelled, one "
      "keep-alive\n"
      "HTTP/1.1 POST through curl_multi_socket_action to an epoll stand-in; one loop thread.\n"
      "Medians of " +
      std::to_string(rounds) + " rounds; the variants in turn in each round.\n");

  for (const auto& cpus : cpuSets) {
    pinTo(cpus);
    std::map<std::pair<std::size_t, std::string>, std::vector<Sample>> samples;
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k : inFlights) {
        const std::size_t runs = std::max(minRuns, 3 * k);
        for (std::size_t i = 0; i < variants.size(); ++i) {
          const Variant& v = variants[(i + static_cast<std::size_t>(r)) % variants.size()];
          VariantProcess p(v, env);
          p.send(1, 20);
          p.answer();
          const long idleKb = testing::readStatus(p.pid()).rssAnonKb;
          server.hold();
          p.send(k, k);
          if (!server.waitForHeld(k, std::chrono::seconds(60))) die(v.name + ": requests not held");
          const testing::ProcStatus held = testing::readStatus(p.pid());
          server.release();
          p.answer();
          p.send(k, runs);
          const std::vector<double> a = p.answer();
          samples[{k, v.name}].push_back(
              {a[0], a[1], a[2], std::max(a[4], static_cast<double>(held.threads)),
               static_cast<double>(held.rssAnonKb - idleKb) / static_cast<double>(k), a[5]});
        }
      }
    }

    say("\n### CPUs: " + std::string(cpus == "all" ? "all online" : "taskset -c " + cpus) + "\n\n");
    std::vector<std::vector<std::string>> rows = {
        {"in flight", "machinery", "own CPU us/run", "vs own epoll, same round", "wall us/run",
         "latency p50 us", "peak threads", "RssAnon KB/run in flight", "failed"}};
    for (std::size_t k : inFlights) {
      for (const auto& v : variants) {
        const auto& s = samples[{k, v.name}];
        const auto pick = [&s](double Sample::*m) {
          std::vector<double> x;
          for (const auto& e : s) x.push_back(e.*m);
          return spread(x);
        };
        const Spread cpu = pick(&Sample::cpuUs);
        // Against the own loop's figure of the same round, run next to it: the machine's
        // load moves both alike, so the ratio varies much less than either figure.
        const auto& own = samples[{k, variants.front().name}];
        std::vector<double> ratios;
        for (std::size_t r = 0; r < s.size() && r < own.size(); ++r) {
          ratios.push_back(s[r].cpuUs / own[r].cpuUs);
        }
        rows.push_back({std::to_string(k), v.name, show(cpu, 1), "x" + show(spread(ratios), 2),
                        show(pick(&Sample::wallUs), 1), fmt(pick(&Sample::p50Us).median, 0),
                        fmt(pick(&Sample::threads).max, 0),
                        k >= 100 ? show(pick(&Sample::rssKbPerRun), 1)
                                 : fmt(pick(&Sample::rssKbPerRun).median, 1),
                        fmt(pick(&Sample::failed).max, 0)});
      }
    }
    say(markdown(rows));
  }

  // System calls of the variant's own process (strace -c, children not followed), on all
  // CPUs: the count does not depend on the machine's speed.
  if (syscallsInFlight > 0 && access("/usr/bin/strace", X_OK) == 0) {
    pinTo("all");
    const std::size_t runs = std::max<std::size_t>(2000, 3 * syscallsInFlight);
    say("\n### System calls per run (strace -c, " + std::to_string(runs) + " runs, " +
        std::to_string(syscallsInFlight) + " in flight, set-up included)\n\n");
    std::vector<std::vector<std::string>> rows = {
        {"machinery", "calls per run", "the most frequent, per run"}};
    for (const auto& v : variants) {
      const std::string file = dir + "/strace.out";
      {
        VariantProcess p(v, env, {"/usr/bin/strace", "-c", "-o", file});
        p.send(1, 20);
        p.answer();
        p.send(syscallsInFlight, runs);
        p.answer();
      }
      std::ifstream in(file);
      std::string line;
      double total = 0;
      std::vector<std::pair<double, std::string>> each;
      while (std::getline(in, line)) {
        std::stringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0]))) continue;
        const double calls = std::atof(w[3].c_str());
        if (w.back() == "total") {
          total = calls;
        } else {
          each.emplace_back(calls, w.back());
        }
      }
      std::sort(each.rbegin(), each.rend());
      std::string top;
      const double n = static_cast<double>(runs + 20);
      for (std::size_t i = 0; i < each.size() && i < 6; ++i) {
        top += (i ? ", " : "") + each[i].second + " " + fmt(each[i].first / n, 2);
      }
      rows.push_back({v.name, fmt(total / n, 1), top});
    }
    say(markdown(rows));
  }

  say("\n### What each variant costs to carry\n\n");
  std::vector<std::vector<std::string>> rows = {{"machinery", "program, mapped KB",
                                                 "shared libraries beyond libcurl and libc",
                                                 "their mapped KB"}};
  for (const auto& v : variants) {
    double libKb = 0;
    std::string names;
    for (const auto& lib : split(v.libraries, ',')) {
      libKb += mappedKb(std::filesystem::canonical(lib).string());
      names += (names.empty() ? "" : ", ") + std::filesystem::path(lib).filename().string();
    }
    rows.push_back(
        {v.name, fmt(mappedKb(v.path), 0), names.empty() ? "none" : names, fmt(libKb, 0)});
  }
  say(markdown(rows));
  std::filesystem::remove_all(dir);
  if (!outPath.empty()) std::ofstream(outPath) << report;
  return 0;
}

}  // namespace
}  // namespace replybot::bench

int main(int argc, char** argv) {
  return replybot::bench::run(argc, argv);
}
