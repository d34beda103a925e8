// business_uid_holder: the business UID holder module. This header exposes its package-manager
// runner, which runs the device package manager once as a supervised child: own process group,
// standard input on /dev/null, standard output and error joined in one pipe, a deadline on the
// monotonic clock, a bounded capture of the output, a line verdict, a group kill and a reap.
//
//   std::string output;
//   bool launchFailed = false;
//   bool finished = false;
//   const bool ok = business_uid_holder::runPackageManagerForTest(
//       {"uninstall", "com.example.holder"}, &output, &launchFailed, &finished);
//
// The call blocks until the child has been dealt with: at most about the timeout (60 s unless
// QUENDEL_TEST_PM_TIMEOUT_MS holds 20..60000) plus the time that killing and reaping take.
// QUENDEL_TEST_PM_SCRIPT and QUENDEL_TEST_PM_SHELL, when they hold an absolute path, replace
// /system/bin/pm and /system/bin/sh. It writes one PM_CHILD line and at most one PM_CLEANUP
// line to standard error; a standard error whose reader went away loses the lines, not the
// run (SIGPIPE is held back while they are written).
#ifndef BUSINESS_UID_HOLDER_BUSINESS_UID_HOLDER_H
#define BUSINESS_UID_HOLDER_BUSINESS_UID_HOLDER_H

#include <string>
#include <vector>

namespace business_uid_holder {

// Runs "sh <script> args..." and returns true when the run is judged a success: the child
// exited with status 0, every read of its output worked and, when args[0] is "install" or
// "uninstall", a "Success" line and no failure line came out. Any out-parameter may be null.
//   output:       the cleaned start of the child's output (at most 2048 bytes).
//   launchFailed: true when the child exited normally with status 127.
//   finished:     false when a child was started but did not end on its own and get reaped;
//                 true otherwise, including a return before any child was started.
bool runPackageManagerForTest(const std::vector<std::string>& args, std::string* output,
                              bool* launchFailed, bool* finished);

}  // namespace business_uid_holder

#endif  // BUSINESS_UID_HOLDER_BUSINESS_UID_HOLDER_H
