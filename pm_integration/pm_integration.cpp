// pm_integration: runs the device package manager once for one scenario through the module's
// runner and prints a fixed report for the calling harness.
//
//   pm_integration path|uninstall|install|invalid      (as root)
//
// Exit status: 0 when the runner judged the run a success, 1 when not, 64 when the invocation
// is refused (argument count, effective user id, unknown word; a refusal prints nothing), 74
// when the report could not be written whole (standard output closed or full).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "business_uid_holder/business_uid_holder.h"

namespace {

constexpr char kTestHolderPackage[] = "com.quendel.diagnosis.uidholder.t20261109";
constexpr char kFixtureDir[] = "/data/local/tmp/.uidholder_pm_20261109";
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitRefused = 64;     // EX_USAGE
constexpr int kExitReportLost = 74;  // EX_IOERR

}  // namespace

int main(int argc, char** argv) {
  const uid_t effectiveUid = geteuid();
  if (argc != 2 || effectiveUid != 0) return kExitRefused;

  const std::string word = argv[1];
  std::vector<std::string> args;
  if (word == "path" || word == "uninstall") {
    args = {word, kTestHolderPackage};
  } else if (word == "install" || word == "invalid") {
    // "invalid" reaches the package manager as an install of the file that is not an APK.
    args = {"install", "-r", "-t",
            std::string(kFixtureDir) + (word == "install" ? "/fixture.apk" : "/invalid.apk")};
  } else {
    return kExitRefused;
  }

  // The runner honours these overrides; the executable always runs it with its defaults, and
  // the package manager inherits this environment without them.
  unsetenv("QUENDEL_TEST_PM_SHELL");
  unsetenv("QUENDEL_TEST_PM_SCRIPT");
  unsetenv("QUENDEL_TEST_PM_TIMEOUT_MS");

  std::string output;
  bool launchFailed = false;
  bool finished = false;
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok =
      business_uid_holder::runPackageManagerForTest(args, &output, &launchFailed, &finished);
  const auto t1 = std::chrono::steady_clock::now();

  // The output text holds no NUL byte, so %s prints all of it.
  std::printf("PM_OUTPUT_BEGIN\n%s\nPM_OUTPUT_END\n", output.c_str());
  const int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
  const int64_t elapsedMs = elapsedNs / 1000000;  // truncates toward zero
  std::printf("PM_RESULT {\"ok\":%d,\"finished\":%d,\"launch_failed\":%d,\"elapsed_ms\":%lld}\n",
              ok ? 1 : 0, finished ? 1 : 0, launchFailed ? 1 : 0,
              static_cast<long long>(elapsedMs));
  // A harness that reads success must also have a report to read.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) return kExitReportLost;
  return ok ? kExitSuccess : kExitFailure;
}
