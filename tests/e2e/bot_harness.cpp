#include "e2e/bot_harness.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace replybot::testing {
namespace {

std::string nameOf(const std::string& entry) {
  // Without an '=', find gives npos and the whole entry counts as the name.
  return entry.substr(0, entry.find('='));
}

// `entry` replaces any entry of the same name.
void setEntry(std::vector<std::string>& env, const std::string& entry) {
  const std::string name = nameOf(entry);
  // Whole names are compared, so setting PATH leaves a name that merely starts with PATH alone.
  // The latest call for a name wins.
  std::erase_if(env, [&](const std::string& e) { return nameOf(e) == name; });
  env.push_back(entry);
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The parameter is `opts` so that `options` below means the member, not the moved-from argument. A
// constructor cannot use ASSERT_*, and the other methods rely on `server`, so a failed setup
// records its cause and aborts.
Bot::Bot(HttpHandler handler, BotOptions opts) : options(std::move(opts)) {
  keybase.setStatus(R"({"Username":"bot1","LoggedIn":true,"Device":{"name":"srv1"}})");
  keybase.setListenHold(true);
  std::optional<TlsFiles> tls;
  if (options.tls) {
    auto certs = makeTestCertificates();
    if (!certs.ok()) {
      ADD_FAILURE() << "test certificates: " << certs.error().text();
      std::abort();
    }
    certificates = certs.value();
    tls = certificates->serverFiles();
  }
  auto started = HttpTestServer::start(std::move(handler), tls);
  if (!started.ok()) {
    ADD_FAILURE() << "completion server: " << started.error().text();
    std::abort();
  }
  server = std::move(started).value();
  for (int start = 1; start <= options.listenerFeeds; ++start) {
    feeds.push_back(std::make_unique<ListenFeed>(keybase, start));
  }
}

Bot::~Bot() {
  if (daemon) {
    // Killed first, so that the output checked below can no longer grow.
    daemon->kill();
    // Everything the daemon ever wrote has been read now. Whatever a test compared, a
    // sanitizer report or the key in a line fails it.
    for (const auto& text : logTexts()) {
      // rfind with position 0 matches only at the start of the text, so the marker inside an
      // ordinary log line does not count.
      EXPECT_EQ(text.rfind("UNEXPECTED OUTPUT: ", 0), std::string::npos) << text;
      EXPECT_FALSE(contains(text, kKey)) << "the key was logged: " << text;
    }
  }
  // The daemon goes before the feeds and the server it is connected to.
  daemon.reset();
  feeds.clear();
  if (server) server->stop();
}

std::vector<std::string> Bot::environment() const {
  std::vector<std::string> env;
  for (const auto& e : FakeKeybase::currentEnvironment()) {
    // Keeps settings of the shell that runs the tests from reaching the daemon; what a test needs
    // is put back below.
    if (startsWith(e, "OPENAI_") || startsWith(e, "SSL_CERT_") ||
        startsWith(e, "FAKE_KEYBASE_DIR=") || startsWith(e, "TZ=")) {
      continue;
    }
    env.push_back(e);
  }
  if (options.keySettings) {
    // These stand in place of the default key, so an empty list starts the daemon with no key at
    // all.
    for (const auto& e : *options.keySettings) setEntry(env, e);
  } else {
    setEntry(env, std::string("OPENAI_API_KEY=") + kKey);
  }
  setEntry(env, "OPENAI_BASE_URL=" + options.baseUrl.value_or(server->baseUrl() + "/v1"));
  if (options.tls && options.trustTestCa) setEntry(env, "SSL_CERT_FILE=" + certificates->caFile);
  // Comes after the settings above, so a test can override any of them, the base URL included.
  for (const auto& e : options.extraEnvironment) setEntry(env, e);
  if (options.path) {
    setEntry(env, "PATH=" + *options.path);
    // environmentFor() is skipped on this path and the inherited value was filtered out above, so
    // the folder has to be named here.
    setEntry(env, "FAKE_KEYBASE_DIR=" + keybase.dir());
    return env;
  }
  return keybase.environmentFor(env);
}

void Bot::launch(bool waitForListener) {
  daemon = std::make_unique<DaemonProcess>(REPLYBOT_EXECUTABLE, environment(),
                                           options.strayDescriptor, options.launcher);
  if (waitForListener) {
    // Needs `listenerFeeds` of at least 1, or feedFor() aborts. A failed ASSERT returns from
    // launch() only; the calling test goes on.
    ASSERT_TRUE(feedFor(1).open(kWait)) << "the daemon never started its listener; output:\n"
                                        << ::testing::PrintToString(logTexts());
  }
}

ListenFeed& Bot::feedFor(int start) {
  if (start < 1 || start > static_cast<int>(feeds.size())) {
    ADD_FAILURE() << "no feed for listener start " << start;
    std::abort();
  }
  return *feeds[static_cast<std::size_t>(start - 1)];
}

void Bot::feed(const std::string& lines, int start) {
  ListenFeed& f = feedFor(start);
  // Opened on first use, so feeding a later listener start waits up to kWait for the daemon to
  // reach it.
  if (!f.isOpen()) {
    ASSERT_TRUE(f.open(kWait)) << "listener " << start << " never started";
  }
  ASSERT_TRUE(f.write(lines, kWait)) << "listener " << start << " stopped reading";
}

std::vector<std::string> Bot::logTexts() const {
  std::vector<std::string> texts;
  if (!daemon) return texts;
  for (const auto& line : daemon->lines()) {
    auto text = logText(line.text);
    texts.push_back(text ? *text : "UNEXPECTED OUTPUT: " + line.text);
  }
  return texts;
}

std::vector<std::string> Bot::waitForLogTexts(std::size_t n) const {
  // The outcome of the wait is not passed on: after a timeout the caller gets the lines there are,
  // and its own comparison fails and shows them.
  if (daemon) daemon->waitForLines(n, kWait);
  return logTexts();
}

std::map<std::string, std::vector<FakeKeybase::Call>> Bot::apiCallsByConversation(
    const std::string& method) const {
  std::map<std::string, std::vector<FakeKeybase::Call>> byConv;
  for (auto& call : keybase.apiCalls(method)) byConv[call.conversationId].push_back(call);
  return byConv;
}

bool Bot::waitForApiCalls(const std::string& method, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  return keybase.waitForCalls(
      [&](const std::vector<FakeKeybase::Call>& calls) {
        // Counts over all the calls recorded so far, so calls made before the wait count too, and
        // more than `n` also satisfies it.
        return static_cast<std::size_t>(std::count_if(
                   calls.begin(), calls.end(), [&](auto& c) { return c.method == method; })) >= n;
      },
      timeout);
}

std::string Bot::describe() const {
  std::string out = "calls:\n";
  for (const auto& call : keybase.calls()) {
    out += "  ";
    // Long arguments are cut to 300 bytes to keep a failure message readable.
    for (const auto& a : call.argv) out += (a.size() > 300 ? a.substr(0, 300) + "..." : a) + " ";
    out += "\n";
  }
  out += "completion requests: " + std::to_string(server->requestCount()) + "\noutput:\n";
  for (const auto& t : logTexts())
    out += "  " + (t.size() > 300 ? t.substr(0, 300) + "..." : t) + "\n";
  return out;
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/replybot-e2e-XXXXXX";
  // mkdtemp replaces the X's in place, so afterwards `templ` holds the name of the folder it made.
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code reports a failed removal without throwing, which in a
  // destructor would end the program.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& contents) const {
  const std::string p = path_ + "/" + name;
  // The temporary stream closes at the end of this statement, so the contents are written out
  // before the path is returned.
  std::ofstream(p, std::ios::binary) << contents;
  return p;
}

void Bot::drain() {
  ASSERT_TRUE(daemon) << "drain() before launch()";
  // Compared as an optional, so an empty result fails just as a non-zero status does.
  EXPECT_EQ(daemon->terminate(kWait), std::optional<int>(0))
      << "a stop drains and exits with status 0\n"
      << describe();
}

void quietPeriod() {
  std::this_thread::sleep_for(300ms);
}

}  // namespace replybot::testing
