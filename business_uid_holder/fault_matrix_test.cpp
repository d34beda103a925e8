// The runner under faults. Each row runs in a helper process of its own, which sets the fault
// up (signals, closed descriptors, a mount namespace without /dev/null), calls the runner and
// sends back the result together with what it saw afterwards: whether its descriptor set
// changed and whether it still has a child. The test then checks that nothing of the
// child's process group survived.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business_uid_holder/business_uid_holder.h"
#include "testing/test_support.h"

namespace {

enum class Fault {
  kNone,
  kNoDevNull,       // the child's set-up cannot open /dev/null
  kIgnoreSigchld,   // children are reaped behind the runner's back
  kAlarmStorm,      // SIGALRM every millisecond, handler without SA_RESTART
  kCatchSigchld,    // a SIGCHLD handler without SA_RESTART (ends each poll early)
};

struct FaultCase {
  const char* name;
  const char* action;  // what the package manager does
  Fault fault;
  int closedFds;  // bit n set: the caller starts with descriptor n closed
  const char* timeout;
  const char* shell;
  bool ok, finished, launchFailed;
  const char* output;  // the expected text
  int runs;            // calls in a row
};

// Names the row in failure messages.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

struct HelperResult {
  bool ok = true;
  bool finished = false;
  bool launchFailed = false;
  bool fdsChanged = true;
  bool childrenLeft = true;
  int failedRuns = 0;  // runs whose flags differed from the first run's
  std::string output;
};

// The helper's report goes out on this descriptor, close-on-exec so that neither the package
// manager nor anything it leaves behind holds the report pipe open.
constexpr int kReportFd = 100;
// A row whose helper has not reported by then has failed; it is killed rather than waited for.
constexpr int kRowLimitMs = 60000;

void onSignal(int) {}

void installHandler(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: every delivery interrupts the call in progress
  sigaction(signal, &action, nullptr);
}

[[noreturn]] void runHelper(const FaultCase& c) {
  if (c.fault == Fault::kNoDevNull && !test_support::hideDevNull()) _exit(100);
  setenv("PM_TEST_ACTION", c.action, 1);
  setenv("QUENDEL_TEST_PM_SHELL", c.shell, 1);
  setenv("QUENDEL_TEST_PM_SCRIPT", test_support::fixturePath("pm_action.sh").c_str(), 1);
  if (c.timeout != nullptr) setenv("QUENDEL_TEST_PM_TIMEOUT_MS", c.timeout, 1);
  const std::vector<std::string> args = {"path", "com.example.holder"};

  // The runner's PM_ lines would land in the test's output; with descriptor 2 closed they
  // land nowhere, which is the point of those rows.
  const int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (nullFd >= 0) {
    dup2(nullFd, STDERR_FILENO);
    close(nullFd);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (c.closedFds & (1 << fd)) close(fd);
  }
  if (c.fault == Fault::kIgnoreSigchld) signal(SIGCHLD, SIG_IGN);
  if (c.fault == Fault::kCatchSigchld) installHandler(SIGCHLD, onSignal);
  if (c.fault == Fault::kAlarmStorm) {
    installHandler(SIGALRM, onSignal);
    itimerval every{{0, 1000}, {0, 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }

  const std::set<int> fdsBefore = test_support::openFds();
  HelperResult result;
  for (int run = 0; run < c.runs; ++run) {
    std::string output;
    bool launchFailed = false;
    bool finished = false;
    const bool ok =
        business_uid_holder::runPackageManagerForTest(args, &output, &launchFailed, &finished);
    if (run == 0) {
      result.ok = ok;
      result.finished = finished;
      result.launchFailed = launchFailed;
      result.output = output;
    } else if (ok != result.ok || finished != result.finished ||
               launchFailed != result.launchFailed || output != result.output) {
      ++result.failedRuns;
    }
  }
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  result.fdsChanged = test_support::openFds() != fdsBefore;
  result.childrenLeft = test_support::hasChildren();

  const std::string header = std::to_string(result.ok) + " " + std::to_string(result.finished) +
                             " " + std::to_string(result.launchFailed) + " " +
                             std::to_string(result.fdsChanged) + " " +
                             std::to_string(result.childrenLeft) + " " +
                             std::to_string(result.failedRuns) + "\n";
  std::string report = header + result.output;
  size_t done = 0;
  while (done < report.size()) {
    const ssize_t n = write(kReportFd, report.data() + done, report.size() - done);
    if (n <= 0) _exit(102);
    done += static_cast<size_t>(n);
  }
  _exit(0);
}

class FaultMatrix : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultMatrix, GivesATruthfulVerdictAndLeavesNothing) {
  const FaultCase& c = GetParam();
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t helper = fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    close(report[0]);
    if (dup3(report[1], kReportFd, O_CLOEXEC) < 0) _exit(101);
    runHelper(c);
  }
  close(report[1]);
  std::string text;
  bool overTime = false;
  for (;;) {
    const long long spentMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
    pollfd entry{report[0], POLLIN, 0};
    if (spentMs >= kRowLimitMs || poll(&entry, 1, static_cast<int>(kRowLimitMs - spentMs)) == 0) {
      overTime = true;
      break;
    }
    char buffer[4096];
    const ssize_t n = read(report[0], buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(report[0]);
  if (overTime) kill(helper, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_FALSE(overTime) << "no report within " << kRowLimitMs << " ms";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "helper status " << status << " (100: could not hide /dev/null)";

  const size_t newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  int ok, finished, launchFailed, fdsChanged, childrenLeft, failedRuns;
  ASSERT_EQ(std::sscanf(text.c_str(), "%d %d %d %d %d %d", &ok, &finished, &launchFailed,
                        &fdsChanged, &childrenLeft, &failedRuns),
            6);
  const std::string output = text.substr(newline + 1);

  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(finished, c.finished);
  EXPECT_EQ(launchFailed, c.launchFailed);
  EXPECT_EQ(output, c.output);
  EXPECT_EQ(fdsChanged, 0) << "a descriptor leaked";
  EXPECT_EQ(childrenLeft, 0) << "a child was left unreaped";
  EXPECT_EQ(failedRuns, 0) << "runs in a row gave different results";
  // In this pid namespace only the sandbox's shell and this test should be left.
  EXPECT_TRUE(test_support::otherLiveProcesses().empty())
      << "a process of the child's group survived";
}

const std::string kFloodStart = [] {
  std::string text;
  while (text.size() < 2048) text += "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n";
  text.resize(2048);
  return text;
}();

const FaultCase kFaults[] = {
    {"HangsPastTheDeadline", "exec sleep 1000", Fault::kNone, 0, "20", "/bin/sh", false, false,
     false, "\n[package manager timeout]", 1},
    {"GrandchildHoldsThePipe", "sleep 1000 & echo done", Fault::kNone, 0, nullptr, "/bin/sh",
     true, true, false, "done", 1},
    {"DetachedGroupMember", "sleep 1000 </dev/null >/dev/null 2>&1 & echo done", Fault::kNone,
     0, nullptr, "/bin/sh", true, true, false, "done", 1},
    {"Floods100MiB", "yes aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa | head -c 104857600",
     Fault::kNone, 0, nullptr, "/bin/sh", true, true, false, kFloodStart.c_str(), 1},
    {"DiesBySignal", "echo dying; kill -KILL $$", Fault::kNone, 0, nullptr, "/bin/sh", false,
     true, false, "dying", 1},
    {"CannotBeExecuted", "exit 0", Fault::kNone, 0, nullptr, "/nonexistent/sh", false, true,
     true, "", 1},
    {"SetUpFailsWithoutDevNull", "exit 0", Fault::kNoDevNull, 0, nullptr, "/bin/sh", false,
     true, false, "", 1},
    {"CallerIgnoresSigchld", "echo gone", Fault::kIgnoreSigchld, 0, nullptr, "/bin/sh", false,
     false, false, "gone", 1},
    {"AlarmStormCleanExit", "sleep 0.3; echo done", Fault::kAlarmStorm, 0, nullptr, "/bin/sh",
     true, true, false, "done", 1},
    {"AlarmStormDeadline", "exec sleep 1000", Fault::kAlarmStorm, 0, "50", "/bin/sh", false,
     false, false, "\n[package manager timeout]", 1},
    // 64 MiB take some milliseconds to free after the SIGKILL: the final wait is interrupted.
    {"AlarmStormSlowDeath", "exec perl -e '$x = \"a\" x (64 << 20); sleep 1000'",
     Fault::kAlarmStorm, 0, "500", "/bin/sh", false, false, false,
     "\n[package manager timeout]", 1},
    {"StdinClosed", "cat; readlink /proc/$$/fd/0", Fault::kNone, 1, nullptr, "/bin/sh", true,
     true, false, "/dev/null", 1},
    {"StdoutClosed", "echo out; echo err >&2", Fault::kNone, 2, nullptr, "/bin/sh", true, true,
     false, "out\nerr", 1},
    {"StderrClosed", "echo out; echo err >&2", Fault::kNone, 4, nullptr, "/bin/sh", true, true,
     false, "out\nerr", 1},
    {"AllThreeClosed", "cat; echo out; echo err >&2", Fault::kNone, 7, nullptr, "/bin/sh", true,
     true, false, "out\nerr", 1},
    {"ThousandRunsInARow", "echo run", Fault::kCatchSigchld, 0, nullptr, "/bin/sh", true, true,
     false, "run", 1000},
};

INSTANTIATE_TEST_SUITE_P(Runner, FaultMatrix, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<FaultCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
