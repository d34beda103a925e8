// The runner through its public entry, against /bin/sh and a fixture script that does what
// each case puts in PM_TEST_ACTION. Here belongs what an in-process call shows: the verdict,
// the overrides, the signal mask, standard input, a held or broken stderr; faults that need a
// process of their own (closed descriptors, signals, no /dev/null) are in
// fault_matrix_test.cpp, the rules' boundaries in output_rules_test.cpp.
#include "business_uid_holder/business_uid_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

// Table rows print as their names in failure messages.
using test_support::operator<<;

using test_support::CapturedStderr;
using test_support::ScopedEnv;

const std::vector<std::string> kPathArgs = {"path", "com.example.holder"};
const std::string kMarker = "\n[package manager timeout]";

struct RunnerCall {
  bool ok = false;
  bool finished = false;
  bool launchFailed = false;
  std::string output;
  std::string diagnostics;  // what the runner wrote on standard error
  pid_t child = -1;
  long long elapsedMs = 0;
};

// One runner call with the fixture script doing `action`, standard error left as the caller
// made it. Output and flags start at values the runner must overwrite.
RunnerCall callWithAction(const std::string& action, const std::vector<std::string>& args,
                          std::optional<std::string> timeout = std::nullopt,
                          const std::string& shell = "/bin/sh") {
  ScopedEnv actionEnv("PM_TEST_ACTION", action);
  ScopedEnv shellEnv("QUENDEL_TEST_PM_SHELL", shell);
  ScopedEnv scriptEnv("QUENDEL_TEST_PM_SCRIPT", test_support::fixturePath("pm_action.sh"));
  ScopedEnv timeoutEnv("QUENDEL_TEST_PM_TIMEOUT_MS", timeout);
  RunnerCall run;
  run.output = "stale";
  run.finished = false;
  run.launchFailed = true;
  const auto start = std::chrono::steady_clock::now();
  run.ok = business_uid_holder::runPackageManagerForTest(args, &run.output, &run.launchFailed,
                                                         &run.finished);
  run.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  return run;
}

// The same with standard error captured, and the child's pid read from the PM_CHILD line.
RunnerCall runAction(const std::string& action, const std::vector<std::string>& args = kPathArgs,
                     std::optional<std::string> timeout = std::nullopt,
                     const std::string& shell = "/bin/sh") {
  CapturedStderr err;
  RunnerCall run = callWithAction(action, args, std::move(timeout), shell);
  run.diagnostics = err.text();
  run.child = test_support::childPidFrom(run.diagnostics);
  return run;
}

// After every run that started a child: nothing of it is left.
void expectNothingLeft(const RunnerCall& run, const std::set<int>& fdsBefore) {
  EXPECT_EQ(test_support::openFds(), fdsBefore) << "a descriptor leaked";
  EXPECT_FALSE(test_support::hasChildren()) << "a child was not reaped";
  if (run.child > 0) {
    EXPECT_TRUE(test_support::liveGroupMembers(run.child).empty())
        << "the child's group survived";
  }
}

// The plain ways out of a run, each with its flags and PM_CLEANUP line (the outcome, as
// test_support's outcomeText words it). Ways out that a fault forces (a deadline, a signal, a
// shell that cannot be executed, SIGCHLD ignored) are rows of the fault matrix.
struct WayOutCase {
  const char* name;
  const char* action;  // what the package manager does
  const char* outcome;
  const char* output;
};

const WayOutCase kWaysOut[] = {
    {"ExitsZero", "echo hello; exit 0", "ok=1 finished=1 launch=0 cleanup=1", "hello"},
    {"ExitsOne", "echo Failure; exit 1", "ok=0 finished=1 launch=0 cleanup=1", "Failure"},
    {"ScriptExits127", "exit 127", "ok=0 finished=1 launch=1 cleanup=1", ""},
    {"ScriptExits126", "exit 126", "ok=0 finished=1 launch=0 cleanup=1", ""},
};

class WayOut : public testing::TestWithParam<WayOutCase> {};

TEST_P(WayOut, GivesItsFlagsAndLeavesNothing) {
  const WayOutCase& c = GetParam();
  const std::set<int> fdsBefore = test_support::openFds();
  const RunnerCall run = runAction(c.action);
  EXPECT_EQ(test_support::outcomeText(run.ok, run.finished, run.launchFailed, run.diagnostics),
            c.outcome)
      << run.diagnostics;
  EXPECT_EQ(run.output, c.output);
  EXPECT_GT(run.child, 0);
  EXPECT_LT(run.elapsedMs, 5000);
  expectNothingLeft(run, fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Runner, WayOut, testing::ValuesIn(kWaysOut),
                         test_support::RowName());

TEST(Runner, DiagnosticLinesNameTheChildAndItsGroup) {
  const RunnerCall run = runAction("exit 0");
  const long caller = static_cast<long>(getpid());
  const long group = static_cast<long>(getpgrp());
  const std::string ids = "caller=" + std::to_string(caller) + " child=" +
                          std::to_string(run.child) + " caller_group=" + std::to_string(group) +
                          " child_group=";
  EXPECT_NE(run.diagnostics.find("PM_CHILD " + ids + std::to_string(run.child) + " own_group=1\n"),
            std::string::npos)
      << run.diagnostics;
  // At cleanup the child is a zombie that still holds its group id.
  EXPECT_NE(run.diagnostics.find("PM_CLEANUP " + ids + std::to_string(run.child) +
                                 " completed=1\n"),
            std::string::npos)
      << run.diagnostics;
}

TEST(Runner, NoChildWhenThePipeCannotBeMade) {
  const std::set<int> fdsBefore = test_support::openFds();
  // The lowest free descriptor is the only one left: pipe needs two.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe) + 1;
  std::string output = "stale";
  bool launchFailed = true;
  bool finished = false;
  bool ok = true;
  std::string diagnostics;
  {
    CapturedStderr err;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    ok = business_uid_holder::runPackageManagerForTest(kPathArgs, &output, &launchFailed,
                                                       &finished);
    setrlimit(RLIMIT_NOFILE, &saved);
    diagnostics = err.text();
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(finished) << "a return before the fork leaves finished true";
  EXPECT_FALSE(launchFailed);
  EXPECT_EQ(output, "");
  EXPECT_EQ(diagnostics, "");
  EXPECT_EQ(test_support::openFds(), fdsBefore);
}

// Which values the timeout takes is a boundary of the rules (output_rules_test.cpp); here,
// that a refused value leaves a run with the default deadline.
TEST(Runner, ARefusedTimeoutLeavesTheDefault) {
  const RunnerCall run = runAction("exec sleep 0.4", kPathArgs, std::string("19"));
  EXPECT_TRUE(run.finished);
  EXPECT_TRUE(run.ok);
}

TEST(Runner, TimeoutIsMeasuredFromTheCall) {
  const RunnerCall run = runAction("exec sleep 1000", kPathArgs, std::string("20"));
  EXPECT_FALSE(run.finished);
  // The deadline is counted in whole milliseconds from a truncated start reading.
  EXPECT_GE(run.elapsedMs, 19);
  EXPECT_LT(run.elapsedMs, 1000);
}

struct VerdictCase {
  const char* name;
  std::vector<std::string> args;
  const char* action;
  bool ok;
};

class Verdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(Verdict, FailureLinesFailEveryCommandAndInstallFormsNeedSuccess) {
  EXPECT_EQ(runAction(GetParam().action, GetParam().args).ok, GetParam().ok);
}

const std::vector<std::string> kInstall = {"install", "-r", "-t", "/data/x.apk"};
const std::vector<std::string> kUninstall = {"uninstall", "com.example.holder"};

INSTANTIATE_TEST_SUITE_P(
    Runner, Verdict,
    testing::Values(
        VerdictCase{"InstallSuccessAfterPkgLine", kInstall,
                    "printf '\\tpkg: /data/x.apk\\n' >&2; echo Success", true},
        VerdictCase{"InstallSuccessWithoutLineEnd", kInstall, "printf Success", true},
        VerdictCase{"InstallNoSuccessLine", kInstall, "echo done", false},
        VerdictCase{"InstallSuccessAndFailure", kInstall,
                    "echo Success; echo 'Failure [INSTALL_FAILED_INVALID_APK]' >&2", false},
        VerdictCase{"InstallErrorThenSuccess", kInstall, "echo 'Error: odd'; echo Success", false},
        VerdictCase{"InstallSuccessButExitOne", kInstall, "echo Success; exit 1", false},
        VerdictCase{"UninstallSuccess", kUninstall, "echo Success", true},
        VerdictCase{"UninstallPlainFailure", kUninstall, "echo Failure", false},
        VerdictCase{"PathPackageLine", kPathArgs, "echo package:/data/app/x-1.apk", true},
        VerdictCase{"PathNoOutput", kPathArgs, "exit 0", true},
        VerdictCase{"PathNeedsNoSuccess", kPathArgs, "echo Successful", true},
        VerdictCase{"PathServiceDownExitZero", kPathArgs,
                    "echo 'Error: Could not access the Package Manager.  Is the system running?' "
                    ">&2",
                    false},
        VerdictCase{"PathPlainFailure", kPathArgs, "echo Failure", false},
        VerdictCase{"PathFailureWithoutLineEnd", kPathArgs, "printf 'Failure [X]'", false},
        VerdictCase{"PathExitOne", kPathArgs, "exit 1", false},
        VerdictCase{"MerelyBeginsWithInstallNeedsNoSuccess", {"installer"}, "echo done", true},
        VerdictCase{"MerelyBeginsWithInstallErrorLine", {"installer"}, "echo 'Error: x'", false},
        VerdictCase{"OtherLetterCaseFailure", {"Install"}, "echo Failure", false},
        VerdictCase{"EmptyArgsExitZero", {}, "echo done", true},
        VerdictCase{"EmptyArgsFailure", {}, "echo Failure", false},
        VerdictCase{"EmptyArgsExitTwo", {}, "exit 2", false}),
    test_support::RowName());

TEST(Runner, ChildGetsItsCommandLineDescriptorsAndGroup) {
  // The shell's own argv, as the kernel holds it; then the child's descriptors on the runner's
  // pipe are counted: its standard output and error only.
  const std::string action =
      "tr '\\0' '|' </proc/$$/cmdline; echo; "
      "readlink /proc/$$/fd/0; "
      "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo joined; "
      "set -- $(cat /proc/$$/stat); [ \"$5\" = \"$$\" ] && echo own-group; "
      "p=$(readlink /proc/$$/fd/1); n=0; "
      "for f in /proc/$$/fd/*; do [ \"$(readlink $f)\" = \"$p\" ] && n=$((n+1)); done; "
      "echo pipes=$n";
  // The caller's standard input is a pipe, not /dev/null, so that the child's can only be the
  // runner's doing.
  int callerInput[2] = {-1, -1};
  ASSERT_EQ(pipe2(callerInput, O_CLOEXEC), 0);
  std::optional<test_support::ScopedFdSwap> onStdin(std::in_place, STDIN_FILENO, callerInput[0]);
  const RunnerCall run = runAction(action, {"a b", "-t", ""});
  onStdin.reset();
  close(callerInput[0]);
  close(callerInput[1]);
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(run.output, "sh|" + test_support::fixturePath("pm_action.sh") +
                            "|a b|-t||\n/dev/null\njoined\nown-group\npipes=2");
}

struct OverrideCase {
  const char* name;
  const char* script;
  const char* shell;
  const char* launch;     // "launch=1" when the launch must have failed
  const char* outputHas;  // text the output must hold
};

class PathOverride : public testing::TestWithParam<OverrideCase> {};

TEST_P(PathOverride, OnlyAnAbsolutePathReplacesTheDefault) {
  const OverrideCase& c = GetParam();
  ScopedEnv actionEnv("PM_TEST_ACTION", std::string("echo ran"));
  ScopedEnv script("QUENDEL_TEST_PM_SCRIPT", std::string(c.script));
  ScopedEnv shell("QUENDEL_TEST_PM_SHELL", std::string(c.shell));
  std::string output;
  bool launchFailed = false;
  CapturedStderr err;
  business_uid_holder::runPackageManagerForTest(kPathArgs, &output, &launchFailed, nullptr);
  EXPECT_EQ(std::string("launch=") + (launchFailed ? "1" : "0"), c.launch);
  EXPECT_NE(output.find(c.outputHas), std::string::npos) << output;
}

// Neither /system/bin/sh nor /system/bin/pm exists here: the defaults show by failing.
INSTANTIATE_TEST_SUITE_P(
    Runner, PathOverride,
    testing::Values(
        OverrideCase{"AbsoluteBoth", PM_TEST_FIXTURE_DIR "/pm_action.sh", "/bin/sh", "launch=0",
                     "ran"},
        OverrideCase{"RelativeScript", "testing/fixtures/pm_action.sh", "/bin/sh", "launch=0",
                     "/system/bin/pm"},
        OverrideCase{"EmptyScript", "", "/bin/sh", "launch=0", "/system/bin/pm"},
        OverrideCase{"RelativeShell", PM_TEST_FIXTURE_DIR "/pm_action.sh", "bin/sh", "launch=1",
                     ""},
        OverrideCase{"EmptyShell", PM_TEST_FIXTURE_DIR "/pm_action.sh", "", "launch=1", ""}),
    test_support::RowName());

TEST(Runner, NullPointersChangeNothingElse) {
  ScopedEnv actionEnv("PM_TEST_ACTION", std::string("echo Success"));
  ScopedEnv shellEnv("QUENDEL_TEST_PM_SHELL", std::string("/bin/sh"));
  ScopedEnv scriptEnv("QUENDEL_TEST_PM_SCRIPT", test_support::fixturePath("pm_action.sh"));
  CapturedStderr err;
  EXPECT_TRUE(business_uid_holder::runPackageManagerForTest(kUninstall, nullptr, nullptr, nullptr));
  const std::string diagnostics = err.text();
  EXPECT_EQ(test_support::countLinesBeginning(diagnostics, "PM_CHILD "), 1);
  EXPECT_EQ(test_support::countLinesBeginning(diagnostics, "PM_CLEANUP "), 1);
  EXPECT_NE(diagnostics.find(" completed=1\n"), std::string::npos);
}

TEST(Runner, LongOutputIsJudgedWholeAndCapturedFor2048Bytes) {
  // 100 lines of 49 letters, then the verdict line far beyond the capture.
  const RunnerCall run =
      runAction("i=0; while [ $i -lt 100 ]; do echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa;"
                " i=$((i+1)); done; echo Success",
                kUninstall);
  EXPECT_TRUE(run.ok);
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += std::string(49, 'a') + "\n";
  expected.resize(2048);
  while (expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(run.output, expected);
}

struct MarkerCase {
  const char* name;
  int letters;       // letters printed before hanging
  const char* tail;  // then these bytes (no quote, backslash or percent sign among them)
  size_t kept;       // bytes of the output that stay in front of the marker
};

class TimeoutMarker : public testing::TestWithParam<MarkerCase> {};

TEST_P(TimeoutMarker, EndsATimedOutRunsText) {
  const MarkerCase& c = GetParam();
  const std::string action = "head -c " + std::to_string(c.letters) +
                             " /dev/zero | tr '\\0' x; printf '" + c.tail +
                             "'; exec sleep 1000";
  const RunnerCall run = runAction(action, kPathArgs, std::string("300"));
  EXPECT_FALSE(run.finished);
  EXPECT_FALSE(run.ok);
  std::string expected = std::string(static_cast<size_t>(c.letters), 'x') + c.tail;
  expected.resize(c.kept);
  EXPECT_EQ(run.output, expected + kMarker);
  EXPECT_LE(run.output.size(), 2048u);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, TimeoutMarker,
    // Where the marker cuts the text is a boundary of the rules (output_rules_test.cpp, Marker);
    // here, that a timed-out run ends with it, also after a full capture.
    testing::Values(MarkerCase{"NoOutput", 0, "", 0}, MarkerCase{"Beyond2048", 5000, "", 2022}),
    test_support::RowName());

// Waits up to `limitMs` for `met`, looking every millisecond.
bool waitFor(const std::function<bool()>& met, int limitMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!met()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

enum class Caller { kPlain, kSigpipePending };  // kSigpipePending: blocked, and one pending

struct BrokenStderrCase {
  const char* name;
  const char* action;  // what the package manager does; it prints its pid first
  const char* timeout;
  Caller caller;
  const char* outcome;  // "ok=1 finished=1"
  const char* output;   // after the pid's line
};

class BrokenStderrRun : public testing::TestWithParam<BrokenStderrCase> {};

bool sameMask(const sigset_t& a, const sigset_t& b) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&a, sig) != sigismember(&b, sig)) return false;
  }
  return true;
}

TEST_P(BrokenStderrRun, EndsAsItWouldWithoutAndLeavesTheSignalStateAlone) {
  const BrokenStderrCase& c = GetParam();
  // SIGPIPE's default action ends the process, so a runner that lets its diagnostic write
  // raise it takes this test down with it.
  struct sigaction byDefault {};
  struct sigaction savedAction {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, &savedAction);
  // A mask that differs from the default, to see that it comes back exactly.
  sigset_t callerMask;
  sigemptyset(&callerMask);
  sigaddset(&callerMask, SIGUSR2);
  if (c.caller == Caller::kSigpipePending) sigaddset(&callerMask, SIGPIPE);
  sigset_t savedMask;
  sigprocmask(SIG_SETMASK, &callerMask, &savedMask);
  if (c.caller == Caller::kSigpipePending) raise(SIGPIPE);
  const std::set<int> fdsBefore = test_support::openFds();

  RunnerCall run;
  const int brokenFd = test_support::brokenPipeWriter();
  ASSERT_GE(brokenFd, 0);
  {
    const test_support::ScopedFdSwap onStderr(STDERR_FILENO, brokenFd);
    run = callWithAction(c.action, kPathArgs,
                         c.timeout ? std::optional<std::string>(c.timeout) : std::nullopt);
  }
  close(brokenFd);

  sigset_t maskAfter;
  sigprocmask(SIG_SETMASK, nullptr, &maskAfter);
  sigset_t pendingAfter;
  sigpending(&pendingAfter);
  const bool sigpipePending = sigismember(&pendingAfter, SIGPIPE) == 1;
  if (sigpipePending) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    int taken = 0;
    sigwait(&pipeOnly, &taken);
  }
  sigprocmask(SIG_SETMASK, &savedMask, nullptr);
  sigaction(SIGPIPE, &savedAction, nullptr);

  EXPECT_TRUE(sameMask(maskAfter, callerMask)) << "the caller's signal mask changed";
  EXPECT_EQ(sigpipePending, (c.caller == Caller::kSigpipePending));
  EXPECT_EQ(std::string("ok=") + (run.ok ? "1" : "0") + " finished=" + (run.finished ? "1" : "0"),
            c.outcome);
  EXPECT_FALSE(run.launchFailed);
  const size_t lineEnd = run.output.find('\n');
  ASSERT_NE(lineEnd, std::string::npos) << run.output;
  EXPECT_EQ(run.output.substr(lineEnd), c.output);
  run.child = static_cast<pid_t>(std::strtol(run.output.c_str(), nullptr, 10));
  EXPECT_GT(run.child, 0);
  expectNothingLeft(run, fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, BrokenStderrRun,
    testing::Values(
        // The deadline leaves the child time to print its pid, also under valgrind on a busy
        // machine, and still ends the run long before the sleep.
        BrokenStderrCase{"Hangs", "echo $$; sleep 1000 & exec sleep 1000", "500", Caller::kPlain,
                         "ok=0 finished=0", "\n\n[package manager timeout]"},
        BrokenStderrCase{"ExitsAtOnce", "echo $$; sleep 1000 & echo done", nullptr,
                         Caller::kPlain, "ok=1 finished=1", "\ndone"},
        BrokenStderrCase{"CallerHasSigpipePending", "echo $$; echo done", nullptr,
                         Caller::kSigpipePending, "ok=1 finished=1", "\ndone"}),
    test_support::RowName());

// Standard error as a pipe that a thread of the test drains, and that the test can fill so
// that the runner's next diagnostic write blocks until the pipe is drained again: the runner
// can then be looked at between two of its steps.
class HeldStderr {
 public:
  HeldStderr() {
    EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    // The filler opens the pipe anew, so that its non-blocking mode is not the runner's.
    filler_ = open(("/proc/self/fd/" + std::to_string(fds_[1])).c_str(),
                   O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(filler_, 0);
    onStderr_.emplace(STDERR_FILENO, fds_[1]);
  }
  ~HeldStderr() {
    onStderr_.reset();
    close(filler_);
    close(fds_[0]);
    close(fds_[1]);
  }
  HeldStderr(const HeldStderr&) = delete;
  HeldStderr& operator=(const HeldStderr&) = delete;

  // Fills the pipe with NUL bytes, to the last byte.
  void fill() {
    static const char block[4096] = {};
    while (write(filler_, block, sizeof block) > 0) {
    }
    while (write(filler_, block, 1) > 0) {
    }
  }
  // Empties the pipe; gives what the runner wrote so far.
  const std::string& drain() {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(fds_[0], buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\0') text_ += buffer[i];
      }
    }
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  int filler_ = -1;
  std::optional<test_support::ScopedFdSwap> onStderr_;
  std::string text_;
};

// A runner call with the fixture doing `action` while `watch` runs on a thread of its own;
// once `watch` returns, the thread drains standard error until the call is over.
RunnerCall runWatched(const std::string& action, const std::vector<std::string>& args,
                      const std::function<void(HeldStderr&)>& prepare,
                      const std::function<void(HeldStderr&)>& watch) {
  HeldStderr err;
  prepare(err);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    watch(err);
    while (!done) {
      err.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  RunnerCall run = callWithAction(action, args);
  done = true;
  watcher.join();
  run.diagnostics = err.drain();
  run.child = test_support::childPidFrom(run.diagnostics);
  return run;
}

TEST(Runner, TheLastDrainReadsWhatTheLoopLeft) {
  // The runner is held in its PM_CHILD write until its child has written 12 KiB and the
  // Success line and exited. Its first pass then reads 8 KiB (16 reads of 512 bytes) and sees
  // the exit, so the Success line comes only from the drain after the reap.
  bool exitedFirst = false;
  const RunnerCall run = runWatched(
      "head -c 12288 /dev/zero | tr '\\0' a; echo; echo Success", kUninstall,
      [](HeldStderr& err) { err.fill(); },
      [&](HeldStderr&) {
        exitedFirst = waitFor([] { return !test_support::zombieChildren().empty(); }, 5000);
      });
  ASSERT_TRUE(exitedFirst) << "the child did not exit while the runner was held";
  EXPECT_TRUE(run.ok);
  EXPECT_TRUE(run.finished);
  EXPECT_EQ(run.output, std::string(2048, 'a'));
}

TEST(Runner, CleanupLineComesBeforeTheGroupKill) {
  // Once PM_CHILD is out, the pipe is filled, so the runner blocks in its PM_CLEANUP write; a
  // member of the child's group must still be alive then.
  const std::set<int> fdsBefore = test_support::openFds();
  bool heldAtCleanup = false;
  bool groupAliveAtCleanup = false;
  const RunnerCall run = runWatched(
      "sleep 1000 & exec sleep 0.3", kPathArgs, [](HeldStderr&) {},
      [&](HeldStderr& err) {
        std::string childLine;
        if (!waitFor(
                [&] {
                  childLine = err.drain();
                  return childLine.find(" own_group=") != std::string::npos;
                },
                5000)) {
          return;
        }
        err.fill();
        const pid_t child = test_support::childPidFrom(childLine);
        heldAtCleanup = waitFor([] { return !test_support::zombieChildren().empty(); }, 5000);
        // Well past the 100 ms in which the runner notices the exit.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        groupAliveAtCleanup = !test_support::liveGroupMembers(child, 0).empty();
      });
  ASSERT_TRUE(heldAtCleanup);
  EXPECT_TRUE(groupAliveAtCleanup) << "the group was killed before the PM_CLEANUP line";
  EXPECT_TRUE(run.ok);
  EXPECT_EQ(test_support::countLinesBeginning(run.diagnostics, "PM_CLEANUP "), 1)
      << run.diagnostics;
  expectNothingLeft(run, fdsBefore);
}

// Holds the parent after each fork while set, so that the child has executed the shell before
// the parent's setpgid, which then fails.
std::atomic<bool> gHoldParentAfterFork{false};

TEST(Runner, OwnGroupIsSeenAfterTheChildHasExecuted) {
  static const int registered = pthread_atfork(nullptr, [] {
    if (gHoldParentAfterFork) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }, nullptr);
  ASSERT_EQ(registered, 0);
  const std::set<int> fdsBefore = test_support::openFds();
  gHoldParentAfterFork = true;
  const RunnerCall run = runAction("sleep 1000 & exec sleep 1");
  gHoldParentAfterFork = false;
  EXPECT_NE(run.diagnostics.find(" own_group=1\n"), std::string::npos) << run.diagnostics;
  EXPECT_TRUE(run.ok);
  expectNothingLeft(run, fdsBefore);
}

}  // namespace
