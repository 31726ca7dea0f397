// A long mixed stream through the built daemon: every message must end exactly once, every
// undecodable event must be logged exactly once, and nothing else may be logged.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "e2e/bot_harness.h"

namespace replybot::testing {
namespace {

// Listen lines in the stream. Measured at about 45 s on two cores (taskset -c 0,1) with the
// unsanitized build; the budget is two minutes.
constexpr int kLines = 20000;
// Runs in flight at most: the stream is fed as fast as the daemon keeps up, without asking
// the machine for thousands of processes at once.
constexpr int kMaxInFlight = 300;

enum class Kind { kText, kNotJson, kBadId, kOwn, kNonText, kOtherType, kChatWithoutMsg };

// Line i's kind: three in four are text messages from other users.
Kind kindOf(int i) {
  switch (i % 24) {
    case 0: return Kind::kNotJson;
    case 1: return Kind::kBadId;
    case 2: return Kind::kOwn;
    case 3: return Kind::kNonText;
    case 4: return Kind::kOtherType;
    case 5: return Kind::kChatWithoutMsg;
    default: return Kind::kText;
  }
}

// Text messages whose read fails: a known set.
bool readFails(int i) {
  return i % 97 == 7;
}

std::string convOf(int i) {
  return "s" + std::to_string(i);
}

std::string lineFor(int i) {
  const auto id = static_cast<std::uint64_t>(i + 1);
  switch (kindOf(i)) {
    case Kind::kText:
      return listenLine({.id = id, .conv = convOf(i), .sender = "u" + std::to_string(i % 37)});
    case Kind::kNotJson: {
      static const char* junk[] = {"garbage", "{", "[1,2,3]", "", "\"chat\"", "{\"type\":"};
      return std::string(junk[(i / 24) % 6]) + "\n";
    }
    case Kind::kBadId: {
      std::string line = listenLine({.id = id, .conv = convOf(i)});
      const std::string number = R"("id":)" + std::to_string(id);
      line.replace(line.find(number), number.size(), R"("id":")" + std::to_string(id) + "\"");
      return line;
    }
    case Kind::kOwn: return listenLine({.id = id, .conv = convOf(i), .sender = "bot1"});
    case Kind::kNonText: return listenLine({.id = id, .conv = convOf(i), .type = "reaction"});
    case Kind::kOtherType:
      return R"({"type":"notification","msg":{"id":1}})"
             "\n";
    case Kind::kChatWithoutMsg:
      return R"({"type":"chat","source":"remote"})"
             "\n";
  }
  return "";
}

// Polls `done` a few times a second: reading the whole record each time is not free.
bool waitSlowly(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
  return true;
}

TEST(SoakTest, EveryMessageEndsOnceAndEveryBadEventIsLoggedOnce) {
  FakeKeybase::markInheritedDescriptorsCloseOnExec();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<int> requests{0};
  Bot bot([&](const HttpRequest& req) {
    // Every tenth request fails: which messages get it depends on timing, how many does not.
    if (++requests % 10 == 0) {
      return HttpReply::response(
          429, R"({"error":{"message":"slow down","type":"rate_limit","param":null}})");
    }
    return echoLastLine(req);
  });
  int texts = 0, readFailures = 0, badIds = 0;
  for (int i = 0; i < kLines; ++i) {
    if (kindOf(i) == Kind::kBadId) ++badIds;
    if (kindOf(i) != Kind::kText) continue;
    ++texts;
    if (readFails(i)) {
      ++readFailures;
      bot.keybase.setApiReplyFor("read", convOf(i), "", 1);
    }
  }
  bot.launch();

  int textsFed = 0, readFailuresFed = 0;
  for (int i = 0; i < kLines;) {
    ASSERT_TRUE(FakeKeybase::waitUntil(
        [&] {
          return textsFed - readFailuresFed - static_cast<int>(bot.server->requestCount()) <
                 kMaxInFlight;
        },
        kWait))
        << "the daemon stopped making progress at line " << i << "\n"
        << bot.logTexts().size() << " lines logged";
    std::string chunk;
    for (const int end = std::min(kLines, i + 100); i < end; ++i) {
      chunk += lineFor(i);
      if (kindOf(i) == Kind::kText) {
        ++textsFed;
        readFailuresFed += readFails(i);
      }
    }
    bot.feed(chunk);
  }

  const auto expectedRequests = static_cast<std::size_t>(texts - readFailures);
  ASSERT_TRUE(bot.server->waitForRequests(expectedRequests, 60s));
  const auto failedCompletions = static_cast<std::size_t>(requests.load() / 10);
  const std::size_t expectedLines =
      static_cast<std::size_t>(badIds + readFailures) + failedCompletions;
  std::vector<FakeKeybase::Call> calls;
  ASSERT_TRUE(waitSlowly(
      [&] {
        calls = bot.keybase.calls();
        std::size_t posts = 0;
        for (const auto& c : calls) posts += c.method == "send" || c.method == "reaction";
        return posts >= expectedRequests && bot.daemon->lineCount() >= expectedLines;
      },
      60s));
  bot.drain();
  calls = bot.keybase.calls();

  // Per conversation, what each was asked: reads, sends, reactions.
  struct Seen {
    int reads = 0, sends = 0, reactions = 0;
    std::string reaction;
  };
  std::map<std::string, Seen> seen;
  for (const auto& c : calls) {
    if (c.kind != FakeKeybase::Kind::kApi) continue;
    Seen& s = seen[c.conversationId];
    if (c.method == "read") ++s.reads;
    if (c.method == "send") ++s.sends;
    if (c.method == "reaction") {
      ++s.reactions;
      s.reaction = c.argv.at(3);
    }
  }
  std::size_t wrong = 0;
  for (int i = 0; i < kLines && wrong < 20; ++i) {
    const std::string conv = convOf(i);
    const Seen s = seen.count(conv) ? seen.at(conv) : Seen{};
    const bool text = kindOf(i) == Kind::kText;
    const int expectedReads = text ? 1 : 0;
    const int expectedPosts = text && !readFails(i) ? 1 : 0;
    const bool ok = s.reads == expectedReads && s.sends + s.reactions == expectedPosts &&
                    (s.reactions == 0 || s.reaction == reactionRequest(conv, i + 1));
    if (!ok) {
      ++wrong;
      ADD_FAILURE() << "line " << i << " (" << conv << "): " << s.reads << " reads, " << s.sends
                    << " sends, " << s.reactions << " reactions " << s.reaction;
    }
  }
  std::size_t reactions = 0;
  for (const auto& [conv, s] : seen) reactions += static_cast<std::size_t>(s.reactions);
  EXPECT_EQ(reactions, failedCompletions);

  std::map<std::string, std::size_t> logged;
  // A failed read names its conversation: counted as one kind.
  for (const auto& t : bot.logTexts()) {
    const bool failedRead = t.rfind("read ", 0) == 0 && t.ends_with(": exit status 1");
    ++logged[failedRead ? "read <conversation>: exit status 1" : t];
  }
  const std::map<std::string, std::size_t> expectedLog = {
      {R"(json: cannot decode "msg.id": The JSON element does not have the requested type.)",
       static_cast<std::size_t>(badIds)},
      {"read <conversation>: exit status 1", static_cast<std::size_t>(readFailures)},
      {"[429:rate_limit] slow down", failedCompletions},
  };
  EXPECT_EQ(logged, expectedLog);

  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  RecordProperty("seconds", std::to_string(seconds));
  std::printf("soak: %d lines, %d text messages, %zu completion failures, %.1f s\n", kLines, texts,
              failedCompletions, seconds);
}

}  // namespace
}  // namespace replybot::testing
