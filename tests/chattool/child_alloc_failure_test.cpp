// A child's owner under allocation failures: whichever allocation of a run fails, the run
// leaves no child, no descriptor and no registry entry behind. A binary of its own, since it
// replaces the global operator new.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "chattool/subprocess.h"
#include "support/open_descriptors.h"

namespace {

// The allocations this thread may still make before one fails; negative: none fails.
thread_local long allocationsLeft = -1;

void* allocate(std::size_t size) {
  if (allocationsLeft == 0) {
    allocationsLeft = -1;
    throw std::bad_alloc();
  }
  if (allocationsLeft > 0) --allocationsLeft;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace replybot {
namespace {

TEST(ChildAllocationFailureTest, AnyFailedAllocationOfARunLeavesNothingBehind) {
  // Output, standard error and a failure: every allocation the run can make.
  const std::vector<std::string> argv = {"sh", "-c", "echo reply; echo why >&2; exit 1"};
  ChildRegistry children(4);
  const auto before = testing::openDescriptors();
  int failedAt = 0;
  for (long n = 0;; ++n) {
    bool threw = false;
    std::string outcome;
    allocationsLeft = n;
    try {
      auto out = runChild(children, argv, {.timeout = std::chrono::seconds(30)});
      allocationsLeft = -1;
      outcome = out.ok() ? out.value() : out.error().text();
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    allocationsLeft = -1;
    EXPECT_EQ(children.liveCount(), 0u) << "allocation " << n;
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "allocation " << n << ": a child is left";
    EXPECT_EQ(errno, ECHILD) << "allocation " << n;
    EXPECT_EQ(testing::openDescriptors(), before) << "allocation " << n;
    if (!threw) {
      EXPECT_EQ(outcome, "exit status 1: why");
      break;
    }
    ++failedAt;
    ASSERT_LT(n, 1000) << "the run never got through";
  }
  EXPECT_GT(failedAt, 5) << "the run makes allocations at start, in collecting, and at its end";
}

}  // namespace
}  // namespace replybot
