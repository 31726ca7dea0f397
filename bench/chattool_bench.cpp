// The Keybase client link's own costs, each next to the bare library or system calls that
// do the same work, in the same run:
//  - the listen stream reader (line splitting + message decoding) against a bare simdjson
//    parse of the same lines;
//  - runChild (spawn, collect, wait) against a bare posix_spawnp + waitpid loop, and the spawn
//    under it against posix_spawnp and against posix_spawnp through an exec step;
//  - decoding a read reply of 5,000 entries against a bare simdjson parse, with the peak
//    memory of one decode and what is left after it (printed as counters).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "chattool/chat_api.h"
#include "chattool/child_spawn.h"
#include "chattool/line_reader.h"
#include "chattool/message_decoder.h"
#include "chattool/subprocess.h"
#include "common/decode_pool.h"
#include "common/event_loop.h"

extern char** environ;

namespace replybot {
namespace {

// A message summary with every member the client sends, about `bodyBytes` of text.
std::string summary(std::uint64_t id, std::size_t bodyBytes) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"conversation_id":"0000f1c8a9b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c",)"
         R"("channel":{"name":"alice,bot1","public":false,"members_type":"impteamnative",)"
         R"("topic_type":"chat","topic_name":""},"sender":{"uid":"8e2a0f3b9c1d4e5f60718293a4b5c619",)"
         R"("username":"alice","device_id":"0f1e2d3c4b5a69788796a5b4c3d2e1f0","device_name":"laptop"},)"
         R"("sent_at":1600000000,"sent_at_ms":1600000000123,"content":{"type":"text","text":{"body":")" +
         std::string(bodyBytes, 'w') +
         R"(","payments":null,"replyTo":null,"replyToUID":"","userMentions":null,)"
         R"("teamMentions":null,"emojis":null}},"prev":[{"id":)" +
         std::to_string(id - 1) +
         R"(,"hash":"a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90"}],)"
         R"("unread":true,"revoked_device":false,"offline":false,"kbfs_encrypted":false,)"
         R"("is_ephemeral":false,"is_ephemeral_expired":false,"e_time":0,"reactions":null,)"
         R"("has_pairwise_macs":false,"at_mention_usernames":null,"channel_mention":"none",)"
         R"("channel_name_mentions":null,"bot_info":null})";
}

std::string listenLines(std::size_t count) {
  std::string out;
  for (std::size_t i = 1; i <= count; ++i) {
    out += R"({"type":"chat","source":"remote","msg":)" + summary(i, 700) +
           R"(,"pagination":{"next":"","previous":"","num":0,"last":false}})"
           "\n";
  }
  return out;
}

constexpr std::size_t kLines = 2000;

// The listen stream as the reader sees it: a file descriptor, split and decoded line by line.
void BM_ListenReader(benchmark::State& state) {
  const std::string input = listenLines(kLines);
  const int fd = memfd_create("listen", MFD_CLOEXEC);
  if (write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::abort();
  ListenLineDecoder decoder;
  std::size_t delivered = 0;
  for (auto _ : state) {
    // As the listen stream reads its pipe: into the splitter's space, every line taken.
    LineSplitter lines;
    off_t at = 0;
    for (LineSplitter::Piece piece = lines.next(); piece.kind != LineSplitter::Kind::kEnd;
         piece = lines.next()) {
      if (piece.kind == LineSplitter::Kind::kLine) {
        auto outcome = decoder.decode(piece.line);
        delivered += std::holds_alternative<ChatMessage>(outcome);
        benchmark::DoNotOptimize(outcome);
      } else if (piece.kind == LineSplitter::Kind::kNeedMore) {
        const std::span<char> space = lines.space();
        const ssize_t n = pread(fd, space.data(), space.size(), at);
        if (n > 0) {
          lines.commit(static_cast<std::size_t>(n));
          at += n;
        } else {
          lines.finish();
        }
      }
    }
  }
  close(fd);
  if (delivered != kLines * state.iterations()) state.SkipWithError("lines were lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(kLines * state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(input.size() * state.iterations()));
  state.counters["line_bytes"] = static_cast<double>(input.size()) / kLines;
}
BENCHMARK(BM_ListenReader);

// The floor: simdjson parsing each line of an in-memory buffer, nothing else.
void BM_BareSimdjsonLines(benchmark::State& state) {
  const std::string input = listenLines(kLines);
  std::vector<simdjson::padded_string> lines;
  for (std::size_t pos = 0; pos < input.size();) {
    const std::size_t nl = input.find('\n', pos);
    lines.emplace_back(std::string_view(input).substr(pos, nl - pos));
    pos = nl + 1;
  }
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& line : lines) {
      simdjson::dom::element doc;
      if (parser.parse(line).get(doc)) std::abort();
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(kLines * state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(input.size() * state.iterations()));
}
BENCHMARK(BM_BareSimdjsonLines);

void BM_RunChild(benchmark::State& state) {
  ChildRegistry children;
  for (auto _ : state) {
    auto out = runChild(children, {"true"});
    if (!out.ok()) state.SkipWithError(out.error().text().c_str());
  }
}
BENCHMARK(BM_RunChild)->UseRealTime();

// The spawn behind runChild (clone on a small stack, pdeathsig, own process group, signals
// reset) next to the two it was chosen over: posix_spawnp, which cannot set pdeathsig, and
// posix_spawnp of a small exec step that would set it and exec the real program. `env` is
// such a step: a small program that execs its argument.
void BM_StartProcess(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  const auto candidates = programCandidates("true", std::getenv("PATH"));
  std::vector<char*> paths;
  for (const auto& c : candidates) paths.push_back(const_cast<char*>(c.c_str()));
  paths.push_back(nullptr);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    StartedProcess child;
    if (startProcess(argv, environ, paths.data(), devNull, -1, child) != 0) std::abort();
    waitpid(child.pid, nullptr, 0);
    close(child.pidFd);
  }
  close(devNull);
}
BENCHMARK(BM_StartProcess)->UseRealTime();

void BM_PosixSpawnThroughAnExecStep(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("env"), const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "env", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_PosixSpawnThroughAnExecStep)->UseRealTime();

// The floor: the same child started and reaped with nothing around it.
void BM_BarePosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) std::abort();
    int status;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime();

std::string readReply(std::size_t entries) {
  std::string out = R"({"result":{"messages":[)";
  for (std::size_t i = entries; i >= 1; --i) {
    out += R"({"msg":)" + summary(i, 400) + "}";
    if (i > 1) out += ",";
  }
  out += R"(],"pagination":{"next":"abc","previous":"","num":5000,"last":false,)"
         R"("forceFirstPage":false},"offline":false,"identify_failures":null,"ratelimits":null}})"
         "\n";
  return out;
}

// Resident set size now, and the peak since the last reset, in bytes.
long statusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field))) * 1024;
  }
  return -1;
}
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_DecodeReadReply(benchmark::State& state) {
  const std::string reply = readReply(5000);
  for (auto _ : state) {
    std::string copy = reply;  // the decoder may grow its input; give it a fresh one each time
    auto entries = decodeReadReply(copy);
    if (!entries.ok() || entries->size() != 5000) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(entries);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(reply.size() * state.iterations()));

  // Memory of one decode, in a settled heap: the peak above the reply itself, and what the
  // heap still holds once the entries are gone.
  std::string copy = reply;
  copy.reserve(copy.size() + simdjson::SIMDJSON_PADDING);
  malloc_trim(0);
  const std::size_t heapBefore = mallinfo2().uordblks;
  const long rssBefore = statusBytes("VmRSS:");
  resetPeakRss();
  {
    auto entries = decodeReadReply(copy);
    benchmark::DoNotOptimize(entries);
  }
  const long peak = statusBytes("VmHWM:");
  malloc_trim(0);
  state.counters["reply_MB"] = static_cast<double>(reply.size()) / 1e6;
  state.counters["peak_over_reply"] = static_cast<double>(peak - rssBefore) / reply.size();
  state.counters["heap_kept_B"] =
      static_cast<double>(mallinfo2().uordblks) - static_cast<double>(heapBefore);
}
BENCHMARK(BM_DecodeReadReply)->Unit(benchmark::kMillisecond);

// Decoding by the reply's size, for the size from which the loop hands it to the decode pool
// (LoopChatToolLink::kPoolDecodeBytes): set beside BM_DecodePoolRoundTrip below.
void BM_DecodeReadReplyBySize(benchmark::State& state) {
  const std::string reply = readReply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string copy = reply;
    auto entries = decodeReadReply(copy);
    if (!entries.ok()) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(entries);
  }
  state.counters["reply_KiB"] = static_cast<double>(reply.size()) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(reply.size() * state.iterations()));
}
BENCHMARK(BM_DecodeReadReplyBySize)
    ->Arg(25)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Arg(1600)
    ->Unit(benchmark::kMicrosecond);

Task awaitTrivialStep(DecodePool& pool, EventLoop& loop, bool& done) {
  (void)co_await pool.run<int>(loop, [] { return Result<int>(1); });
  done = true;
}

// A step handed to the decode pool and the run resumed on its loop: the cost of the hand-over
// alone, with the loop waiting in epoll for the pool's post as it does when idle.
void BM_DecodePoolRoundTrip(benchmark::State& state) {
  auto loop = std::move(EventLoop::create()).value();
  auto pool = std::move(DecodePool::create(1)).value();
  for (auto _ : state) {
    bool done = false;
    Task run = awaitTrivialStep(*pool, *loop, done);
    while (!done) (void)loop->turn(std::chrono::milliseconds(100));
  }
}
BENCHMARK(BM_DecodePoolRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareSimdjsonReadReply(benchmark::State& state) {
  const simdjson::padded_string reply(readReply(5000));
  for (auto _ : state) {
    simdjson::dom::parser parser;  // like the decoder: one parser per call
    simdjson::dom::element doc;
    if (parser.parse(reply).get(doc)) std::abort();
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(reply.size() * state.iterations()));
}
BENCHMARK(BM_BareSimdjsonReadReply)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace replybot

BENCHMARK_MAIN();
