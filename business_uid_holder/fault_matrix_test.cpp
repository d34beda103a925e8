// The runner under process-level faults, each checked against the whole process afterwards
// (in-process behaviour is in business_uid_holder_test.cpp). Each row runs in a helper process
// of its own, which sets the fault up (signals, closed descriptors, a mount namespace without
// /dev/null), calls the runner and sends back the result together with what it saw
// afterwards: whether its descriptor set changed and whether it still has a child. The test
// then checks that nothing of the child's process group survived.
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
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "business_uid_holder/business_uid_holder.h"
#include "testing/test_support.h"

namespace {

// Table rows print as their names in failure messages.
using test_support::operator<<;

enum class Fault {
  kNone,
  kNoDevNull,       // the child's set-up cannot open /dev/null
  kIgnoreSigchld,   // children are reaped behind the runner's back
  kAlarmStorm,      // SIGALRM every millisecond, handler without SA_RESTART
  kCatchSigchld,    // a SIGCHLD handler without SA_RESTART (ends each poll early)
};

// The row's time bound: a helper that has not reported by then has failed, and is killed
// rather than waited for.
constexpr int kRowLimitMs = 60000;

// One row: a name that says what the package manager or the caller does wrong, the package
// manager's action, the outcome (the flags and the PM_CLEANUP line, as test_support's
// outcomeText words them) and the expected text. The columns that most rows leave alone are
// set by name: FaultCase(...).timeout("20").
struct FaultCase {
  const char* name;
  const char* action;
  const char* outcome;
  const char* output;
  Fault fault = Fault::kNone;
  int closedFds = 0;  // bit n set: the caller starts with descriptor n closed
  const char* timeoutMs = nullptr;
  const char* shell = "/bin/sh";
  int runs = 1;  // calls in a row
  int withinMs = kRowLimitMs;

  FaultCase(const char* name, const char* action, const char* outcome, const char* output)
      : name(name), action(action), outcome(outcome), output(output) {}
  FaultCase with(Fault f) const { return set(&FaultCase::fault, f); }
  FaultCase closing(int fds) const { return set(&FaultCase::closedFds, fds); }
  FaultCase timeout(const char* ms) const { return set(&FaultCase::timeoutMs, ms); }
  FaultCase shellAt(const char* path) const { return set(&FaultCase::shell, path); }
  FaultCase times(int n) const { return set(&FaultCase::runs, n); }
  FaultCase within(int ms) const { return set(&FaultCase::withinMs, ms); }

 private:
  template <typename Field, typename Value>
  FaultCase set(Field FaultCase::*field, Value value) const {
    FaultCase row = *this;
    row.*field = value;
    return row;
  }
};

struct HelperResult {
  bool ok = true;
  bool finished = false;
  bool launchFailed = false;
  std::string outcome;
  bool fdsChanged = true;
  bool childrenLeft = true;
  int failedRuns = 0;  // runs whose flags differed from the first run's
  std::string output;
};

// The helper's report goes out on this descriptor, close-on-exec so that neither the package
// manager nor anything it leaves behind holds the report pipe open.
constexpr int kReportFd = 100;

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
  if (c.timeoutMs != nullptr) setenv("QUENDEL_TEST_PM_TIMEOUT_MS", c.timeoutMs, 1);
  const std::vector<std::string> args = {"path", "com.example.holder"};

  // The runner's PM_ lines go to a file, read back for the outcome; with descriptor 2 closed
  // they land nowhere, which is the point of those rows.
  char diagnosticsPath[] = "/tmp/pm_fault_matrix.XXXXXX";
  const int diagnosticsFd = mkstemp(diagnosticsPath);
  if (diagnosticsFd < 0) _exit(103);
  unlink(diagnosticsPath);
  dup2(diagnosticsFd, STDERR_FILENO);
  close(diagnosticsFd);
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
  std::optional<std::string> diagnostics;
  if ((c.closedFds & 4) == 0) {
    diagnostics.emplace();
    char buffer[4096];
    ssize_t n = 0;
    lseek(STDERR_FILENO, 0, SEEK_SET);
    while ((n = read(STDERR_FILENO, buffer, sizeof buffer)) > 0) {
      diagnostics->append(buffer, static_cast<size_t>(n));
    }
  }
  result.outcome = test_support::outcomeText(result.ok, result.finished, result.launchFailed,
                                             diagnostics, c.runs);

  const std::string header = result.outcome + "\n" + std::to_string(result.fdsChanged) + " " +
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

  const size_t outcomeEnd = text.find('\n');
  ASSERT_NE(outcomeEnd, std::string::npos);
  const size_t countsEnd = text.find('\n', outcomeEnd + 1);
  ASSERT_NE(countsEnd, std::string::npos);
  int fdsChanged, childrenLeft, failedRuns;
  ASSERT_EQ(std::sscanf(text.c_str() + outcomeEnd + 1, "%d %d %d", &fdsChanged, &childrenLeft,
                        &failedRuns),
            3);
  const long long spentMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
  EXPECT_EQ(text.substr(0, outcomeEnd), c.outcome);
  EXPECT_EQ(text.substr(countsEnd + 1), c.output);
  EXPECT_LT(spentMs, c.withinMs) << "the row took too long";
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

const char kTimedOut[] = "\n[package manager timeout]";

const FaultCase kFaults[] = {
    FaultCase("HangsPastTheDeadline", "exec sleep 1000", "ok=0 finished=0 launch=0 cleanup=0",
              kTimedOut)
        .timeout("20"),
    // The child lives 50 ms and writes nothing, so only the end of a poll slice of at most
    // 100 ms lets the runner see its exit while the pipe is held open.
    FaultCase("GrandchildHoldsThePipe", "sleep 1000 & exec sleep 0.05",
              "ok=1 finished=1 launch=0 cleanup=1", "")
        .within(600),
    FaultCase("DetachedGroupMember", "sleep 1000 </dev/null >/dev/null 2>&1 & exec sleep 0.05",
              "ok=1 finished=1 launch=0 cleanup=1", "")
        .within(600),
    FaultCase("Floods100MiB", "yes aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa | head -c 104857600",
              "ok=1 finished=1 launch=0 cleanup=1", kFloodStart.c_str()),
    FaultCase("DiesBySignal", "echo dying; kill -KILL $$", "ok=0 finished=1 launch=0 cleanup=1",
              "dying"),
    FaultCase("CannotBeExecuted", "exit 0", "ok=0 finished=1 launch=1 cleanup=1", "")
        .shellAt("/nonexistent/sh"),
    FaultCase("SetUpFailsWithoutDevNull", "exit 0", "ok=0 finished=1 launch=0 cleanup=1", "")
        .with(Fault::kNoDevNull),
    // The child is reaped behind the runner's back: ECHILD, nothing signalled, no PM_CLEANUP.
    FaultCase("CallerIgnoresSigchld", "echo gone", "ok=0 finished=0 launch=0 cleanup=none",
              "gone")
        .with(Fault::kIgnoreSigchld),
    FaultCase("AlarmStormCleanExit", "sleep 0.3; echo done", "ok=1 finished=1 launch=0 cleanup=1",
              "done")
        .with(Fault::kAlarmStorm),
    FaultCase("AlarmStormDeadline", "exec sleep 1000", "ok=0 finished=0 launch=0 cleanup=0",
              kTimedOut)
        .with(Fault::kAlarmStorm)
        .timeout("50"),
    // 64 MiB take some milliseconds to free after the SIGKILL: the final wait is interrupted.
    FaultCase("AlarmStormSlowDeath", "exec perl -e '$x = \"a\" x (64 << 20); sleep 1000'",
              "ok=0 finished=0 launch=0 cleanup=0", kTimedOut)
        .with(Fault::kAlarmStorm)
        .timeout("500"),
    FaultCase("StdinClosed", "cat; readlink /proc/$$/fd/0", "ok=1 finished=1 launch=0 cleanup=1",
              "/dev/null")
        .closing(1),
    FaultCase("StdoutClosed", "echo out; echo err >&2", "ok=1 finished=1 launch=0 cleanup=1",
              "out\nerr")
        .closing(2),
    FaultCase("StderrClosed", "echo out; echo err >&2", "ok=1 finished=1 launch=0 cleanup=-",
              "out\nerr")
        .closing(4),
    FaultCase("AllThreeClosed", "cat; echo out; echo err >&2",
              "ok=1 finished=1 launch=0 cleanup=-", "out\nerr")
        .closing(7),
    FaultCase("ThousandRunsInARow", "echo run", "ok=1 finished=1 launch=0 cleanup=1", "run")
        .with(Fault::kCatchSigchld)
        .times(1000),
};

INSTANTIATE_TEST_SUITE_P(Runner, FaultMatrix, testing::ValuesIn(kFaults),
                         test_support::RowName());

}  // namespace
