/*
 * Exercises a pair of bounded queues, one for messages and one for errors, that several threads
 * fill and a single take() drains. The tests pin down the order in which entries come out, when a
 * writer has to wait, and how holding, releasing, finishing and closing change what a reader gets.
 * Blocking is observed from a second thread through a future with a short timeout, so a wait shows
 * up as a timeout rather than a hang.
 */
#include "chattool/event_queues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace replybot {
namespace {

using namespace std::chrono_literals;

ChatMessage message(std::uint64_t id) {
  return ChatMessage{id, "c", "u", "text", ""};
}

TEST(EventQueuesTest, KeepsOrderWithinAQueueAndAlternatesBetweenThem) {
  EventQueues q(10);
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(q.putMessage(message(i)));
  // Both errors go in after all three messages, so plain arrival order would give m1, m2, m3
  // first. Once the errors run out, m3 follows m2's turn without a wait.
  ASSERT_TRUE(q.putError(Error("e1")));
  ASSERT_TRUE(q.putError(Error("e2")));

  std::vector<std::string> taken;
  for (int i = 0; i < 5; ++i) {
    auto entry = q.take();
    ASSERT_TRUE(entry.has_value());
    if (auto* m = std::get_if<ChatMessage>(&*entry)) {
      taken.push_back("m" + std::to_string(m->id));
    } else {
      taken.push_back(std::get<Error>(*entry).text());
    }
  }
  EXPECT_EQ(taken, (std::vector<std::string>{"m1", "e1", "m2", "e2", "m3"}));
}

TEST(EventQueuesTest, FullQueueMakesTheWriterWaitAndTheOtherQueueStaysOpen) {
  EventQueues q(2);
  ASSERT_TRUE(q.putMessage(message(1)));
  ASSERT_TRUE(q.putMessage(message(2)));
  std::promise<bool> thirdPut;
  auto put = thirdPut.get_future();
  std::thread writer([&] { thirdPut.set_value(q.putMessage(message(3))); });
  ASSERT_TRUE(q.putError(Error("errors have their own room")));
  EXPECT_EQ(put.wait_for(50ms), std::future_status::timeout)
      << "a full queue must make its writer wait";
  ASSERT_TRUE(q.take().has_value());
  EXPECT_EQ(put.wait_for(10s), std::future_status::ready) << "taking one must make room";
  q.close();  // frees a writer that stayed stuck, so that the test can end
  writer.join();
  // True means the third message was accepted; a put refused by close() gives false.
  EXPECT_TRUE(put.get());
}

TEST(EventQueuesTest, CloseWakesWaitingReadersAndWriters) {
  EventQueues q(1);
  ASSERT_TRUE(q.putMessage(message(1)));
  // Nobody takes from q, so this put must fail whether it is already waiting when close() comes or
  // starts afterwards.
  std::thread writer([&] { EXPECT_FALSE(q.putMessage(message(2))); });
  EventQueues empty(1);
  std::thread reader([&] { EXPECT_FALSE(empty.take().has_value()); });
  q.close();
  empty.close();
  writer.join();
  reader.join();
}

std::string describe(const EventQueues::Entry& entry) {
  if (auto* m = std::get_if<ChatMessage>(&entry)) return "m" + std::to_string(m->id);
  return std::get<Error>(entry).text();
}

TEST(EventQueuesTest, HeldMessagesWaitForTheReleasedOnesWhichGoFirst) {
  EventQueues q(10);
  // An hour outlasts the test, so only releaseMessages() can end this hold.
  q.holdMessages(std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(q.putMessage(message(1)));
  ASSERT_TRUE(q.putError(Error("e")));
  auto entry = q.take();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(describe(*entry), "e") << "errors are not held";

  auto next = std::async(std::launch::async, [&] { return q.take(); });
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout) << "the live message is held";
  // Messages 8 and 9 overtake message 1, though it was queued earlier.
  q.releaseMessages({message(8), message(9)});
  std::vector<std::string> taken{describe(*next.get())};
  for (int i = 0; i < 2; ++i) taken.push_back(describe(*q.take()));
  EXPECT_EQ(taken, (std::vector<std::string>{"m8", "m9", "m1"}));
}

TEST(EventQueuesTest, AHoldEndsAtItsDeadlineAndFinishStillHandsOutWhatIsLeft) {
  EventQueues q(10);
  q.holdMessages(std::chrono::steady_clock::now() + 100ms);
  ASSERT_TRUE(q.putMessage(message(1)));
  // Finishing during the hold must not lose message 1 or make take() report the end early.
  q.finish();
  auto entry = q.take();  // waits out the hold, not for ever
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(describe(*entry), "m1");
  q.releaseMessages({message(2)});  // a late catch-up still counts before the end
  entry = q.take();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(describe(*entry), "m2");
  EXPECT_FALSE(q.take().has_value());
}

}  // namespace
}  // namespace replybot
