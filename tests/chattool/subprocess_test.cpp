// Child processes: how they end, what they are given, what is collected from them.
#include "chattool/subprocess.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace replybot {
namespace {

TEST(ChildProcessTest, ExitStatusSignalAndStartFailure) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"sh", "-c", "echo partial; exit 1"}, "exit status 1"},
      {{"sh", "-c", "exit 255"}, "exit status 255"},
      {{"sh", "-c", "kill -KILL $$"}, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"replybot-no-such-program"}, "start replybot-no-such-program: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto out = runChild(c.argv);
    ASSERT_FALSE(out.ok()) << c.argv.back();
    EXPECT_EQ(out.error().text(), c.error) << c.argv.back();
  }
}

TEST(ChildProcessTest, CollectsWholeOutputArgumentsUnchangedAndEmptyInput) {
  auto big = runChild({"sh", "-c", "head -c 1000000 /dev/zero"});
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->size(), 1000000u);

  // No shell between the bot and the child: quotes, globs and blanks arrive as they are.
  auto args = runChild({"printf", "%s|", "a b", "*", "$HOME", "'\"", ""});
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args.value(), "a b|*|$HOME|'\"||");

  auto input = runChild({"sh", "-c", "cat; echo end; echo oops >&2"});
  ASSERT_TRUE(input.ok());
  EXPECT_EQ(input.value(), "end\n") << "standard input must be empty, standard error not collected";
}

TEST(ChildProcessTest, KillAllChildrenEndsEveryLiveChild) {
  auto first = spawnChild({"sleep", "30"});
  auto second = spawnChild({"sleep", "30"});
  ASSERT_TRUE(first.ok() && second.ok());
  auto done = spawnChild({"true"});
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(waitChild(done->pid).ok());
  killAllChildren();
  for (const auto* child : {&first, &second}) {
    close(child->value().stdoutFd);
    const Status ended = waitChild(child->value().pid);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().text(), "signal: killed");
  }
  close(done->stdoutFd);
}

}  // namespace
}  // namespace replybot
