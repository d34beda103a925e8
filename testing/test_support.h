// Helpers for the tests that start real children: environment and stderr scopes, a look at
// process groups and descriptors through /proc, and a bounded run of a program.
#ifndef TESTING_TEST_SUPPORT_H
#define TESTING_TEST_SUPPORT_H

#include <sys/types.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// Sets (or, with no value, unsets) an environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Sends descriptor 2 to a temporary file until text() is called or the object ends.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  // Restores descriptor 2 and returns everything written meanwhile.
  std::string text();

 private:
  int savedFd_ = -1;
  int fileFd_ = -1;
};

// Puts `replacement` on descriptor `target` for the length of the object (a dup, so the caller
// keeps and closes `replacement`), and the old descriptor back afterwards.
class ScopedFdSwap {
 public:
  ScopedFdSwap(int target, int replacement);
  ~ScopedFdSwap();
  ScopedFdSwap(const ScopedFdSwap&) = delete;
  ScopedFdSwap& operator=(const ScopedFdSwap&) = delete;

 private:
  int target_;
  int saved_;
};

// The write end of a pipe whose read end is already closed (close-on-exec), or -1.
int brokenPipeWriter();

// The child pid of the PM_CHILD line in runner diagnostics, or -1.
pid_t childPidFrom(const std::string& diagnostics);

// How many lines of `text` begin with `prefix`.
int countLinesBeginning(const std::string& text, const std::string& prefix);

// Processes that are in process group `group` and not yet zombies, after waiting up to
// `graceMs` for them to go.
std::vector<pid_t> liveGroupMembers(pid_t group, int graceMs = 2000);

// Live processes other than process 1 and this one, after waiting up to `graceMs` for them
// to go.
std::vector<pid_t> otherLiveProcesses(int graceMs = 2000);

// Zombie children of this process.
std::vector<pid_t> zombieChildren();

// Whether this process has any child at all, terminated or not: a child that the runner
// should have reaped may still be on its way out, and is no zombie yet.
bool hasChildren();

// The descriptors open in this process.
std::set<int> openFds();

// Absolute path of a file in testing/fixtures.
std::string fixturePath(const std::string& name);

// A program run to its end, with its streams captured.
struct ProgramResult {
  int status = -1;  // waitpid status; -1 when it had to be killed at the time limit
  std::string out;
  std::string err;
};

// Where a program's standard output and standard error go, when not to the captures.
enum class Stdout { kCaptured, kDevFull, kClosed };
enum class Stderr { kCaptured, kBrokenPipe };  // kBrokenPipe: a pipe whose reader is gone

// Runs argv with `env` added to this environment (entries "NAME=value"), as `uid` when it is
// not -1, killing it after `limitMs`.
ProgramResult runProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, uid_t uid = uid_t(-1),
                         int limitMs = 20000, Stdout out = Stdout::kCaptured,
                         Stderr err = Stderr::kCaptured);

// Moves this process into a mount namespace of its own with an empty tmpfs on /dev, so that
// children it starts cannot open /dev/null. Only for a helper process that is about to end.
bool hideDevNull();

// True when process 1 is the shell that testing/sandbox starts, i.e. this process lives in a
// pid namespace of its own.
bool inSandbox();

// A run's flags and its PM_CLEANUP lines in the words that table rows use:
// "ok=1 finished=1 launch=0 cleanup=1". cleanup= is the completed= value that every one of
// `runs` PM_CLEANUP lines gives, "none" when there is no such line but one PM_CHILD line per
// run, "-" when `diagnostics` is not known, "bad" otherwise.
std::string outcomeText(bool ok, bool finished, bool launchFailed,
                        const std::optional<std::string>& diagnostics, int runs = 1);

// A table row of a parameterised test, printed in failure messages as its `name`, the words
// that say what the row shows. Found by argument-dependent lookup once a test file says
// `using test_support::operator<<;` in the namespace of its rows; types without a `name` are
// left alone.
template <typename Row>
auto operator<<(std::ostream& os, const Row& row) -> decltype(os << row.name) {
  return os << row.name;
}

// The test's own name for a row: its `name`, with '_' for what a test name cannot hold.
struct RowName {
  template <typename Row>
  std::string operator()(const testing::TestParamInfo<Row>& info) const {
    std::string name;
    for (const char c : std::string(info.param.name)) {
      name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    }
    return name;
  }
};

}  // namespace test_support

#endif  // TESTING_TEST_SUPPORT_H
