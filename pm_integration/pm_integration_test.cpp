// The driver as a harness starts it: refusals, one full report on a host that has no device
// shell, and the verdict on what a package manager prints, in a /system of its own.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace {

// Table rows print as their names in failure messages.
using test_support::operator<<;

using test_support::ProgramResult;

// The driver's command line; an emulated build runs under its emulator.
std::vector<std::string> driverCommand(const std::vector<std::string>& args,
                                       const std::string& driver = PM_TEST_DRIVER) {
  std::vector<std::string> argv;
  if (PM_TEST_DRIVER_LAUNCHER[0] != '\0') argv.emplace_back(PM_TEST_DRIVER_LAUNCHER);
  argv.push_back(driver);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, Exits64AndPrintsNothing) {
  const ProgramResult run = test_support::runProgram(driverCommand(GetParam().args));
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 64);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "") << "no PM_CHILD line: the runner was not called";
}

INSTANTIATE_TEST_SUITE_P(
    Driver, Refusal,
    testing::Values(RefusalCase{"no_argument", {}}, RefusalCase{"two_words", {"path", "path"}},
                    RefusalCase{"word_and_more", {"install", "x"}}, RefusalCase{"empty", {""}},
                    RefusalCase{"capitals", {"PATH"}}, RefusalCase{"first_capital", {"Install"}},
                    RefusalCase{"trailing_blank", {"path "}},
                    RefusalCase{"leading_blank", {" path"}},
                    RefusalCase{"one_more_letter", {"invalids"}},
                    RefusalCase{"one_letter_less", {"uninstal"}},
                    RefusalCase{"other_word", {"list"}}),
    test_support::RowName());

TEST(Driver, RefusesAValidWordFromANonRootCaller) {
  ASSERT_EQ(geteuid(), 0u) << "the test needs root to become another user";
  // The build tree may be closed to other users; a copy in an open directory is not.
  char dir[] = "/tmp/pm_driver_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chmod(dir, 0755), 0);
  const std::string copy = std::string(dir) + "/pm_integration";
  ASSERT_EQ(test_support::runProgram({"/bin/cp", PM_TEST_DRIVER, copy}).status, 0);
  const ProgramResult run = test_support::runProgram(driverCommand({"install"}, copy), {}, 65534);
  unlink(copy.c_str());
  rmdir(dir);
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 64);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

// The report of a run whose shell could not be executed.
const std::regex kFailedLaunchReport(
    "PM_OUTPUT_BEGIN\n\nPM_OUTPUT_END\n"
    "PM_RESULT \\{\"ok\":0,\"finished\":1,\"launch_failed\":1,\"elapsed_ms\":(0|[1-9][0-9]*)\\}\n");

bool hasDeviceShell() {
  struct stat info {};
  return stat("/system/bin/sh", &info) == 0;
}

TEST(Driver, ReportsAFailedLaunchAndIgnoresTheOverrides) {
  if (hasDeviceShell()) GTEST_SKIP() << "this machine has a device shell";
  // Were the overrides honoured, the run would succeed and print "ran".
  const ProgramResult run = test_support::runProgram(
      driverCommand({"path"}),
      {"PM_TEST_ACTION=echo ran", "QUENDEL_TEST_PM_SHELL=/bin/sh",
       "QUENDEL_TEST_PM_SCRIPT=" + test_support::fixturePath("pm_action.sh"),
       "QUENDEL_TEST_PM_TIMEOUT_MS=20"});
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
  EXPECT_TRUE(std::regex_match(run.out, kFailedLaunchReport)) << run.out;
  EXPECT_EQ(test_support::countLinesBeginning(run.err, "PM_CHILD "), 1) << run.err;
  EXPECT_EQ(test_support::countLinesBeginning(run.err, "PM_CLEANUP "), 1) << run.err;
  EXPECT_EQ(run.err.find("ran"), std::string::npos);
}

struct StreamCase {
  const char* name;
  test_support::Stdout out;
  test_support::Stderr err;
  int status;  // the driver's exit status
};

class Streams : public testing::TestWithParam<StreamCase> {};

// Here the launch fails (no device shell), so a run that goes its whole way exits 1.
TEST_P(Streams, ALostReportIsNoSuccessAndABrokenStderrChangesNothing) {
  if (hasDeviceShell()) GTEST_SKIP() << "this machine has a device shell";
  const StreamCase& c = GetParam();
  const ProgramResult run =
      test_support::runProgram(driverCommand({"path"}), {}, uid_t(-1), 20000, c.out, c.err);
  ASSERT_TRUE(WIFEXITED(run.status)) << "status " << run.status;
  EXPECT_EQ(WEXITSTATUS(run.status), c.status);
  if (c.err == test_support::Stderr::kCaptured) {
    // The runner went its whole way: its child was started, then killed and reaped.
    EXPECT_EQ(test_support::countLinesBeginning(run.err, "PM_CHILD "), 1) << run.err;
    EXPECT_EQ(test_support::countLinesBeginning(run.err, "PM_CLEANUP "), 1) << run.err;
  }
  if (c.out == test_support::Stdout::kCaptured) {
    EXPECT_TRUE(std::regex_match(run.out, kFailedLaunchReport)) << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, Streams,
    testing::Values(StreamCase{"StdoutFull", test_support::Stdout::kDevFull,
                               test_support::Stderr::kCaptured, 74},
                    StreamCase{"StdoutClosed", test_support::Stdout::kClosed,
                               test_support::Stderr::kCaptured, 74},
                    StreamCase{"StderrBrokenPipe", test_support::Stdout::kCaptured,
                               test_support::Stderr::kBrokenPipe, 1}),
    test_support::RowName());

struct PackageManagerCase {
  const char* name;
  const char* word;
  const char* pm;  // the script that stands in /system/bin/pm
  int status;      // the driver's exit status; ok is 1 exactly when it is 0
};

class PackageManager : public testing::TestWithParam<PackageManagerCase> {};

// The driver with nothing of the runner overridden, in a mount namespace whose /system holds
// the host's shell as /system/bin/sh and the row's script as /system/bin/pm.
TEST_P(PackageManager, AFailureLineFailsEveryScenario) {
  if (access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "needs bubblewrap";
  const PackageManagerCase& c = GetParam();
  char dirTemplate[] = "/tmp/pm_driver_test.XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::filesystem::path dir(dirTemplate);
  std::filesystem::create_directories(dir / "system/bin");
  std::filesystem::create_symlink("/bin/sh", dir / "system/bin/sh");
  std::ofstream(dir / "system/bin/pm") << c.pm << "\n";
  std::vector<std::string> argv = {
      // A /proc of its own (a sanitizer's leak check reads it), so a pid namespace too.
      "/usr/bin/bwrap", "--unshare-pid", "--proc", "/proc", "--ro-bind", "/usr", "/usr",
      "--symlink", "usr/bin", "/bin", "--symlink", "usr/lib", "/lib", "--symlink", "usr/lib64",
      "/lib64", "--dev", "/dev",
      "--ro-bind", (dir / "system").string(), "/system", "--ro-bind", PM_TEST_DRIVER,
      PM_TEST_DRIVER};
  const std::vector<std::string> driver = driverCommand({c.word});
  argv.insert(argv.end(), driver.begin(), driver.end());
  const ProgramResult run = test_support::runProgram(argv);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.err;
  EXPECT_EQ(WEXITSTATUS(run.status), c.status) << run.out << run.err;
  const std::string ok = c.status == 0 ? "1" : "0";
  EXPECT_TRUE(std::regex_search(
      run.out, std::regex("\nPM_RESULT \\{\"ok\":" + ok + ",\"finished\":1,\"launch_failed\":0,")))
      << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Driver, PackageManager,
    testing::Values(
        PackageManagerCase{"PathOfAnInstalledPackage", "path",
                           "echo package:/data/app/x-1.apk", 0},
        PackageManagerCase{"PathOfAMissingPackageAtLevel19", "path", "exit 0", 0},
        PackageManagerCase{"PathWithTheServiceDownAtLevel19", "path",
                           "echo 'Error: Could not access the Package Manager.  Is the system "
                           "running?' >&2; exit 0",
                           1},
        PackageManagerCase{"UninstallFailureWithoutLineEnd", "uninstall",
                           "printf 'Failure [DELETE_FAILED_INTERNAL_ERROR]'", 1},
        PackageManagerCase{"InstallWithoutSuccess", "install", "exit 0", 1},
        PackageManagerCase{"InstallSuccess", "install", "echo Success", 0}),
    test_support::RowName());

}  // namespace
