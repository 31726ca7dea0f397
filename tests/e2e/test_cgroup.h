// A cgroup made for one test, for one controller ("pids", "memory"), on the machine's cgroup
// file system: v1's own hierarchy of that controller where there is one, else v2. It is made
// inside the test's own cgroup (so that whatever limits the test still limits it), else at the
// top of the hierarchy, and removed again once it is empty.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace replybot {

class TestCgroup {
 public:
  // The cgroup, or nullptr with why it cannot be made here (for the test's skip line).
  static std::unique_ptr<TestCgroup> make(std::string_view controller, std::string& why);
  // Waits for the cgroup to empty (the daemon's children may still be on their way out), then
  // removes it; a test failure when tasks remain.
  ~TestCgroup();
  TestCgroup(const TestCgroup&) = delete;
  TestCgroup& operator=(const TestCgroup&) = delete;

  const std::string& dir() const { return dir_; }
  bool v2() const { return v2_; }
  std::string procsFile() const { return dir_ + "/cgroup.procs"; }
  // Whether `pid` is in it, by /proc/<pid>/cgroup.
  bool holds(pid_t pid) const;

  // The first line of the cgroup's file `name` ("" when it cannot be read), and writing one.
  std::string read(std::string_view name) const;
  bool write(std::string_view name, const std::string& text) const;
  // A number the kernel keeps in `name` ("pids.peak"); -1 where it does not.
  long long number(std::string_view name) const;

 private:
  TestCgroup(std::string dir, std::string name, bool v2)
      : dir_(std::move(dir)), name_(std::move(name)), v2_(v2) {}
  std::string dir_, name_;
  bool v2_;
};

// A pids cgroup of at most `max` tasks, or a memory cgroup limited to `limitBytes` with no
// swap; nullptr with why it cannot be made.
std::unique_ptr<TestCgroup> pidsCgroup(int max, std::string& why);
std::unique_ptr<TestCgroup> memoryCgroup(long long limitBytes, std::string& why);
// Sets the memory limit (and no swap) of a cgroup that has the memory controller.
bool limitMemory(const TestCgroup& group, long long limitBytes);
// The most memory the cgroup ever used, in bytes (-1 where the kernel does not keep it), and
// the tasks the kernel killed in it for want of memory.
long long peakBytes(const TestCgroup& group);
long long oomKills(const TestCgroup& group);

// The first line of a file, "" when it cannot be read; and writing a whole file.
std::string firstLineOf(const std::string& path);
bool writeWholeFile(const std::string& path, const std::string& text);

}  // namespace replybot
