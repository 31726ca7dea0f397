// The stand-in keybase client, run as a child process and scripted through FakeKeybase: enough
// to trust it as the other end in the tests of the daemon.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_keybase_control.h"

namespace replybot::testing {
namespace {

using namespace std::chrono_literals;
using Kind = FakeKeybase::Kind;

// The default limit for reading a child's output and for most waits here. Waits end as soon as
// their condition holds, so a passing test doesn't spend this time; only a failing one does.
constexpr auto kDeadline = 10s;

// Compares the whole name up to the `=`: for "PATH" it drops "PATH=/bin" but keeps "PATHEXT=x".
// The size test comes first so that indexing at name.size() stays inside the entry.
std::vector<std::string> withoutVar(std::vector<std::string> env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  return env;
}

// A stand-in process with its stdout and stderr on pipes.
class Child {
 public:
  struct Options {
    // Used only when searchPath is false; a child started through PATH gets this process's own
    // environment instead.
    std::vector<std::string> env;
    std::string cwd;     // empty: inherit
    int inheritAs = -1;  // with inheritFrom: a descriptor the child is born with
    int inheritFrom = -1;
    bool searchPath = false;  // run plain `keybase` through PATH instead of the full path
  };

  // `args` excludes argv[0], which is added here. A failed spawn isn't reported at once: it leaves
  // pid_ at -1.
  Child(const std::vector<std::string>& args, const Options& opt) {
    int out[2], err[2];
    // Close-on-exec keeps these ends out of children that other threads spawn at the same moment.
    // A stray copy of a write end would hold back EOF and show up among that child's recorded
    // descriptors.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // dup2 clears close-on-exec on the copy, so the child is born with inheritAs, while the
    // original descriptor can stay marked and vanish at exec.
    if (opt.inheritFrom >= 0) posix_spawn_file_actions_adddup2(&fa, opt.inheritFrom, opt.inheritAs);
    if (!opt.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd.c_str());

    std::vector<std::string> argStore{opt.searchPath ? "keybase" : FakeKeybase::executable()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // The pointers go into argStore's own strings, so they are taken only once it is complete; a
    // later insertion could move the strings and leave argv dangling.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore = opt.env;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp looks `keybase` up in this process's PATH, so that branch also passes on
    // `environ`: it tests what installInEnvironment() set up. Both calls return an error number,
    // not -1 with errno.
    const int rc = opt.searchPath
                       ? posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ)
                       : posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent's copies of the write ends are closed by now. If one stayed open, reading would
    // never reach EOF, even after the child had exited.
    outFd_ = out[0];
    errFd_ = err[0];
    if (rc != 0) pid_ = -1;
  }

  ~Child() {
    // A pid of -1 must not get to kill(), where it means every process this one may signal. A
    // reaped pid is skipped too, since the system may have given it to another process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    ::close(outFd_);
    ::close(errFd_);
  }

  pid_t pid() const { return pid_; }
  // Holds what readUntil() or finish() has collected so far; nothing is read in the background.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Reads output until `done(out())` holds, both pipes reach EOF, or the deadline passes.
  bool readUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout = kDeadline) {
    // One deadline for the whole call: the time left is worked out afresh before each poll, so a
    // child that trickles output can't extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(out_)) {
      // poll ignores negative descriptors and sets their revents to 0. A pipe at EOF left in the
      // set would report a hangup every time and turn this loop into a busy one.
      pollfd p[2] = {{outOpen_ ? outFd_ : -1, POLLIN, 0}, {errOpen_ ? errFd_ : -1, POLLIN, 0}};
      if (!outOpen_ && !errOpen_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // The check on `left` has to come before poll, which takes a negative timeout as "wait
      // forever".
      if (left <= 0 || poll(p, 2, static_cast<int>(left)) <= 0) return false;
      drain(p[0], outFd_, outOpen_, out_);
      drain(p[1], errFd_, errOpen_, err_);
    }
    return true;
  }

  // Reads everything and reaps: the exit code, or -1 on a deadline or a death by signal.
  int finish(std::chrono::milliseconds timeout = kDeadline) {
    // The condition never holds, so this reads until both pipes reach EOF or time runs out.
    // Reading before reaping matters: a child blocked on a full pipe would never exit.
    readUntil([](const std::string&) { return false; }, timeout);
    // EOF can arrive slightly before the process can be reaped, since its descriptors close on the
    // way out; hence a short extra wait.
    const bool exited = FakeKeybase::waitUntil([&] { return reap(); }, 1000ms);
    if (!exited || !WIFEXITED(status_)) return -1;
    return WEXITSTATUS(status_);
  }

  // Returns early if the child ends, so the full grace is spent only on one that keeps running. It
  // reaps the child when it ends, but reads none of its output.
  bool stillRunningAfter(std::chrono::milliseconds grace) {
    return !FakeKeybase::waitUntil([&] { return reap(); }, grace);
  }

  // Closes the read end of its stdout: the child's next write fails.
  void closeOutput() {
    ::close(outFd_);
    // Forgetting the number keeps the destructor from closing an unrelated descriptor that has
    // since reused it. What was already read stays in out().
    outFd_ = -1;
    outOpen_ = false;
  }

 private:
  static void drain(const pollfd& p, int fd, bool& open, std::string& into) {
    // A hangup without data also sets revents and so goes on to the read, which returns 0 and
    // marks the pipe as finished.
    if (p.fd < 0 || p.revents == 0) return;
    char buf[65536];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      open = false;
    } else {
      into.append(buf, static_cast<size_t>(n));
    }
  }

  // Keeps the first result: once a child has been waited for, another waitpid on it would fail.
  // With WNOHANG a child still running yields 0, which doesn't match pid_.
  bool reap() {
    if (reaped_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  bool outOpen_ = true, errOpen_ = true;
  std::string out_, err_;
  int status_ = 0;
  bool reaped_ = false;
};

// googletest builds a new fixture for each test, so every test has its own script folder and can
// check call counts from zero.
class FakeKeybaseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakeKeybase::markInheritedDescriptorsCloseOnExec(); }

  Child::Options options() const {
    Child::Options opt;
    // The key is removed first so that keyVar depends on the test alone, not on the machine's
    // environment.
    opt.env = fk_.environmentFor(withoutVar(FakeKeybase::currentEnvironment(), "OPENAI_API_KEY"));
    return opt;
  }

  // Inserts both values unescaped, so they must not contain quotes or backslashes.
  std::string apiRequest(std::string_view method, std::string_view conversation) const {
    return R"({"Method":")" + std::string(method) +
           R"(","Params":{"Options":{"conversation_id":")" + std::string(conversation) + R"("}}})";
  }

  FakeKeybase fk_;
};

TEST_F(FakeKeybaseTest, StatusPrintsItsScriptAndRecordsHowItWasStarted) {
  fk_.setStatus("{\"Username\":\"bot\"}\n", 3);
  int extra[2];
  // Marked close-on-exec so that the child sees the read end only as descriptor 50; otherwise the
  // original numbers would appear in call.fds too.
  ASSERT_EQ(pipe2(extra, O_CLOEXEC), 0);

  for (const bool withKey : {false, true}) {
    SCOPED_TRACE(withKey ? "with key" : "without key");
    Child::Options opt = options();
    if (withKey) opt.env.push_back("OPENAI_API_KEY=");
    opt.cwd = fk_.dir();
    opt.inheritFrom = extra[0];
    opt.inheritAs = 50;
    Child c({"status", "-j"}, opt);
    EXPECT_EQ(c.finish(), 3) << c.err();
    EXPECT_EQ(c.out(), "{\"Username\":\"bot\"}\n");

    const auto calls = fk_.calls();
    ASSERT_FALSE(calls.empty());
    const auto& call = calls.back();
    EXPECT_EQ(call.pid, c.pid());
    EXPECT_EQ(call.kind, Kind::kStatus);
    EXPECT_EQ(call.argv, (std::vector<std::string>{"status", "-j"}));
    EXPECT_EQ(call.fds, (std::vector<int>{0, 1, 2, 50}));
    EXPECT_EQ(call.keyVar, withKey);
    EXPECT_EQ(call.cwd, fk_.dir());
  }
  close(extra[0]);
  close(extra[1]);

  const auto calls = fk_.calls();
  ASSERT_EQ(calls.size(), 2u);
  // Equality is allowed because two quick runs can start within the same millisecond.
  EXPECT_LE(calls[0].ms, calls[1].ms);
}

TEST_F(FakeKeybaseTest, ApiRepliesFromTheMostSpecificScript) {
  fk_.setApiReply("send", "S\n", 0);
  fk_.setApiReplyFor("send", "c1", "C1\n", 4);
  const std::string invalid = "{\"error\":{\"code\":0,\"message\":\"invalid JSON\"}}\n";
  struct Case {
    std::string request, out;
    int exit;
    std::string method, conversation;
  } cases[] = {
      {apiRequest("send", "c1"), "C1\n", 4, "send", "c1"},
      {apiRequest("send", "c2"), "S\n", 0, "send", "c2"},
      {R"({"Method":"send"})", "S\n", 0, "send", ""},
      {R"({"method":"send","params":{"options":{"conversation_id":"c1"}}})", "C1\n", 4, "send",
       "c1"},
      {apiRequest("read", "c1"), "{\"result\":{\"messages\":[]}}\n", 0, "read", "c1"},
      {apiRequest("list", "c1"), "{\"result\":{}}\n", 0, "list", "c1"},
      {apiRequest("../api/send", "c1"), "{\"result\":{}}\n", 0, "../api/send", "c1"},
      {"{\"Method\":", invalid, 0, "", ""},
      {R"({"Method":7})", invalid, 0, "", ""},
      {R"(["send"])", invalid, 0, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.request);
    Child c({"chat", "api", "-m", tc.request}, options());
    EXPECT_EQ(c.finish(), tc.exit) << c.err();
    EXPECT_EQ(c.out(), tc.out);
    const auto call = fk_.calls().back();
    EXPECT_EQ(call.kind, Kind::kApi);
    EXPECT_EQ(call.request, tc.request);
    EXPECT_EQ(call.method, tc.method);
    EXPECT_EQ(call.conversationId, tc.conversation);
  }
  // The first four rows: "../api/send" is recorded under its own name, and the undecodable
  // requests have an empty method.
  EXPECT_EQ(fk_.apiCalls("send").size(), 4u);
}

TEST_F(FakeKeybaseTest, EndlessApiReplyRepeatsUntilItsReaderLeaves) {
  fk_.setEndlessApiReplyFor("read", "c1", "HEAD", "0123456789");
  Child endless({"chat", "api", "-m", apiRequest("read", "c1")}, options());
  // 3 MiB is far more than a pipe holds by default, so the child must keep producing while it is
  // being read.
  ASSERT_TRUE(endless.readUntil([](const std::string& out) { return out.size() >= (3u << 20); }))
      << endless.out().size() << " bytes; " << endless.err();
  const std::string& out = endless.out();
  ASSERT_EQ(out.substr(0, 4), "HEAD");
  // out.size() stands for "no mismatch". Past the 4 bytes of HEAD, byte i must be digit (i - 4) %
  // 10, so bytes 4 and 14 are both '0'.
  std::size_t wrong = out.size();
  for (std::size_t i = 4; i < out.size() && wrong == out.size(); ++i) {
    if (out[i] != "0123456789"[(i - 4) % 10]) wrong = i;
  }
  EXPECT_EQ(wrong, out.size()) << "the unit is broken at byte " << wrong;
  endless.closeOutput();
  EXPECT_FALSE(endless.stillRunningAfter(kDeadline)) << "it must end once nobody reads";

  // Other conversations keep their ordinary replies.
  Child other({"chat", "api", "-m", apiRequest("read", "c2")}, options());
  EXPECT_EQ(other.finish(), 0) << other.err();
  EXPECT_EQ(other.out(), "{\"result\":{\"messages\":[]}}\n");
}

TEST_F(FakeKeybaseTest, ArgumentsAreRecordedByteForByte) {
  // Invalid UTF-8, a line separator, control characters, quotes: what the JSON writer would
  // change must still come back exactly.
  const std::string odd =
      std::string(R"({"Method":"send","x":")") + "\xff\xc3(\xe2\x80\xa8\x01\"" + R"(\n"})";
  Child c({"chat", "api", "-m", odd}, options());
  c.finish();
  Child other({"chat", "send", "\xfe"}, options());
  EXPECT_EQ(other.finish(), 2);
  EXPECT_NE(other.err().find("unknown command"), std::string::npos) << other.err();

  const auto calls = fk_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"chat", "api", "-m", odd}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"chat", "send", "\xfe"}));
  EXPECT_EQ(calls[1].kind, Kind::kOther);
}

TEST_F(FakeKeybaseTest, WithoutItsFolderItRefusesAndRecordsNothing) {
  Child::Options opt;
  opt.env = withoutVar(FakeKeybase::currentEnvironment(), "FAKE_KEYBASE_DIR");
  Child c({"status", "-j"}, opt);
  EXPECT_EQ(c.finish(), 2);
  EXPECT_NE(c.err().find("FAKE_KEYBASE_DIR"), std::string::npos) << c.err();
  EXPECT_TRUE(fk_.calls().empty());
}

TEST_F(FakeKeybaseTest, ListenerPlaysItsScriptThenTheFeedAsItArrives) {
  fk_.setListenOutput(1, "{\"n\":1}\n");
  fk_.setListenExit(5);
  // Made before the listener starts: one that finds no FIFO after its scripted output would go
  // straight on to exit.
  ListenFeed feed(fk_);
  Child c({"chat", "api-listen"}, options());

  // The scripted output comes before anyone writes to the feed.
  ASSERT_TRUE(c.readUntil([](const std::string& s) { return s == "{\"n\":1}\n"; })) << c.out();
  ASSERT_TRUE(feed.open(kDeadline));
  // A partial line is passed on as it arrives, not held back until its line feed.
  ASSERT_TRUE(feed.write("{\"n\":"));
  ASSERT_TRUE(c.readUntil([](const std::string& s) { return s.ends_with("{\"n\":"); })) << c.out();
  ASSERT_TRUE(feed.write("2}\n"));
  feed.close();
  EXPECT_EQ(c.finish(), 5) << c.err();
  EXPECT_EQ(c.out(), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(fk_.listenerStarts(), 1);
  EXPECT_EQ(fk_.listenerPid(), c.pid());
}

TEST_F(FakeKeybaseTest, HeldListenerOutlivesItsFeedAndAFeedOutlivesItsListener) {
  fk_.setListenHold(true);
  ListenFeed shared(fk_);
  // Both FIFOs exist before any listener starts, so which one each start reads depends on its
  // number, not on timing.
  ListenFeed second(fk_, 2);

  Child first({"chat", "api-listen"}, options());
  ASSERT_TRUE(shared.open(kDeadline));
  ASSERT_TRUE(shared.write("a\n"));
  ASSERT_TRUE(first.readUntil([](const std::string& s) { return s == "a\n"; }));
  shared.close();
  EXPECT_TRUE(first.stillRunningAfter(200ms));

  // Start 2 takes its own FIFO; the first listener, still holding, never sees these bytes.
  Child next({"chat", "api-listen"}, options());
  ASSERT_TRUE(second.open(kDeadline));
  ASSERT_TRUE(fk_.waitForListenerStarts(2, kDeadline));
  EXPECT_EQ(fk_.listenerPid(), next.pid());
  ASSERT_TRUE(second.write("b\n"));
  ASSERT_TRUE(next.readUntil([](const std::string& s) { return s == "b\n"; }));

  // The listener dies with the feed open: writing fails, and SIGPIPE does not end this process.
  kill(next.pid(), SIGKILL);
  // Retried because kill() returns before the listener is necessarily gone; until its read end
  // closes, a write can still succeed into the pipe.
  EXPECT_TRUE(FakeKeybase::waitUntil([&] { return !second.write("c\n"); }, kDeadline));
  EXPECT_EQ(first.out(), "a\n");
  EXPECT_EQ(fk_.callsOf(Kind::kListen).size(), 2u);
}

TEST_F(FakeKeybaseTest, ApiDelayAndHangApplyToTheirMethodOnly) {
  fk_.setApiDelay("send", 300);
  fk_.setApiHang("read", true);

  Child hanging({"chat", "api", "-m", apiRequest("read", "c1")}, options());
  // Taken before the spawn, so the measured time contains the child's whole sleep and can't fall
  // short of it.
  const auto begin = std::chrono::steady_clock::now();
  Child delayed({"chat", "api", "-m", apiRequest("send", "c1")}, options());
  EXPECT_EQ(delayed.finish(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  EXPECT_EQ(delayed.out(), "{\"result\":{}}\n");

  Child quick({"chat", "api", "-m", apiRequest("list", "c1")}, options());
  EXPECT_EQ(quick.finish(), 0);
  EXPECT_EQ(quick.out(), "{\"result\":{}}\n");

  EXPECT_TRUE(hanging.stillRunningAfter(200ms));
  // The call is on record although it never answered, so tests can wait for a hanging request to
  // begin.
  EXPECT_EQ(fk_.apiCalls("read").size(), 1u);
}

TEST_F(FakeKeybaseTest, FoundThroughPathOnceInstalled) {
  // Copied into a string because changing the environment may invalidate the pointer getenv
  // returned.
  const std::string before = std::getenv("PATH") ? std::getenv("PATH") : "";
  {
    // The inner scope makes the destructor restore the environment before the checks below it.
    FakeKeybase local;
    local.installInEnvironment();
    local.setStatus("{}\n");
    Child::Options opt;
    opt.searchPath = true;
    Child c({"status", "-j"}, opt);
    EXPECT_EQ(c.finish(), 0) << c.err();
    EXPECT_EQ(c.out(), "{}\n");
    EXPECT_EQ(local.callsOf(Kind::kStatus).size(), 1u);
  }
  EXPECT_EQ(std::getenv("PATH") ? std::getenv("PATH") : "", before);
  // Holds only if the variable was unset when the test began, since the destructor puts back the
  // earlier state.
  EXPECT_EQ(std::getenv("FAKE_KEYBASE_DIR"), nullptr);
}

// Many invocations at once, each with a request far larger than a page, while another thread
// keeps reading the records: every line arrives whole, and a reader never trips on one that
// is still being written.
TEST_F(FakeKeybaseTest, ConcurrentInvocationsNeverInterleaveTheirRecords) {
  constexpr int kThreads = 12, kEach = 6;
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      for (const auto& call : fk_.calls()) {
        if (call.kind != Kind::kApi) ADD_FAILURE() << "unexpected call";
      }
    }
  });
  std::vector<std::thread> threads;
  const auto opt = options();
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string conv = std::to_string(t) + "-" + std::to_string(i);
        // Each thread pads with its own letter, 'a' to 'l' for threads 0 to 11, so bytes from
        // another thread's record would break the run of 30000.
        const std::string request = R"({"Method":"send","Params":{"Options":{"conversation_id":")" +
                                    conv + R"(","pad":")" + std::string(30000, 'a' + t) + R"("}}})";
        Child c({"chat", "api", "-m", request}, opt);
        EXPECT_EQ(c.finish(), 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Cleared only after all writers are joined, so the reader overlaps the whole burst.
  writing = false;
  reader.join();

  const auto calls = fk_.apiCalls("send");
  ASSERT_EQ(calls.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> seen;
  for (const auto& call : calls) {
    // stoi stops at the dash: "11-3" gives 11, the thread whose letter the request must carry.
    const int t = std::stoi(call.conversationId);
    EXPECT_NE(call.request.find(std::string(30000, 'a' + t)), std::string::npos);
    seen.insert(call.conversationId);
  }
  // With 72 calls recorded, 72 distinct ids show that none was lost and replaced by a duplicate.
  EXPECT_EQ(seen.size(), calls.size());
}

}  // namespace
}  // namespace replybot::testing
