// Calls the runner once with the overrides of this environment (unlike the driver, which
// removes them) and prints the verdict with the wall and CPU time of this process alone:
//   runner_probe [ARG...]     e.g. QUENDEL_TEST_PM_SHELL=/bin/sh QUENDEL_TEST_PM_SCRIPT=/x.sh
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "business_uid_holder/business_uid_holder.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string output;
  bool launchFailed = false;
  bool finished = false;
  const auto start = std::chrono::steady_clock::now();
  const bool ok =
      business_uid_holder::runPackageManagerForTest(args, &output, &launchFailed, &finished);
  const auto wall = std::chrono::steady_clock::now() - start;
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  const double cpuMs = (self.ru_utime.tv_sec + self.ru_stime.tv_sec) * 1e3 +
                       (self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e3;
  std::printf("ok=%d finished=%d launch_failed=%d output_bytes=%zu wall_ms=%.1f cpu_ms=%.2f "
              "max_rss_kib=%ld\n",
              ok ? 1 : 0, finished ? 1 : 0, launchFailed ? 1 : 0, output.size(),
              std::chrono::duration<double, std::milli>(wall).count(), cpuMs,
              static_cast<long>(self.ru_maxrss));
  return ok ? 0 : 1;
}
