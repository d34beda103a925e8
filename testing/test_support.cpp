/*
 * Swaps environment variables and descriptors for a scope, reads process state from /proc, and
 * runs programs under a time limit. Captured output goes to unlinked temporary files, not pipes,
 * so a writer cannot block while nobody reads. The process queries share one walk over /proc, and
 * those with a grace period repeat it until nothing matches or time runs out. Environment and
 * descriptors belong to the whole process, so nested scopes on the same one must end in reverse
 * order.
 */
#include "testing/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {
namespace {

// Needs a seekable descriptor. Writers through a dup or a fork share its offset and leave it at
// the end, hence the rewind. A read error ends the loop like end of file, so a bad descriptor
// gives an empty string.
std::string readFd(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

int temporaryFile() {
  char name[] = "/tmp/pm_test_XXXXXX";
  const int fd = mkstemp(name);
  // The file now lasts only as long as its descriptors, so even a crashed test leaves nothing in
  // /tmp.
  if (fd >= 0) unlink(name);
  return fd;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields of /proc/PID/stat after the command name: state is [0], ppid [1], pgrp [2].
std::vector<std::string> statFields(const std::string& pid) {
  const std::string stat = slurp("/proc/" + pid + "/stat");
  // A command name may itself contain spaces and ')', so only the last ')' ends it: "42 (a) b) S 1
  // 42" gives "S", "1", "42".
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(stat.substr(close + 1));
  std::string field;
  while (rest >> field) fields.push_back(field);
  return fields;
}

template <typename Visit>
void forEachProcess(Visit visit) {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = statFields(name);
    // A process can vanish between readdir and the read of its stat, which then yields no fields.
    // Skipping it lets visitors index [0] to [2] unchecked.
    if (fields.size() >= 3) visit(static_cast<pid_t>(std::stol(name)), fields);
  }
  closedir(dir);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // Copied at once, because setenv or unsetenv may invalidate the pointer. An unset variable
  // leaves saved_ empty, which differs from one set to "", and the destructor then unsets it
  // again.
  if (const char* old = getenv(name)) saved_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

CapturedStderr::CapturedStderr() {
  fflush(stderr);
  fileFd_ = temporaryFile();
  // A number of 3 or more keeps the saved copy off the standard descriptors, and close-on-exec
  // keeps it out of programs started meanwhile.
  savedFd_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  dup2(fileFd_, STDERR_FILENO);
}

CapturedStderr::~CapturedStderr() { text(); }

std::string CapturedStderr::text() {
  // fileFd_ also marks whether capture is still on: a second call, or the destructor after text(),
  // finds -1 and changes nothing.
  if (fileFd_ < 0) return {};
  fflush(stderr);
  dup2(savedFd_, STDERR_FILENO);
  close(savedFd_);
  std::string captured = readFd(fileFd_);
  close(fileFd_);
  fileFd_ = savedFd_ = -1;
  return captured;
}

ScopedFdSwap::ScopedFdSwap(int target, int replacement)
    : target_(target), saved_(fcntl(target, F_DUPFD_CLOEXEC, 3)) {
  // Text buffered so far belongs to the old descriptor, which the initializer list has already
  // saved.
  if (target == STDERR_FILENO) fflush(stderr);
  dup2(replacement, target);
}

ScopedFdSwap::~ScopedFdSwap() {
  if (target_ == STDERR_FILENO) fflush(stderr);
  dup2(saved_, target_);
  close(saved_);
}

int brokenPipeWriter() {
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  close(fds[0]);
  return fds[1];
}

pid_t childPidFrom(const std::string& diagnostics) {
  const size_t at = diagnostics.find("PM_CHILD ");
  if (at == std::string::npos) return -1;
  const size_t key = diagnostics.find(" child=", at);
  if (key == std::string::npos) return -1;
  // 7 is the length of " child=". strtol stops at the first non-digit, so "PM_CHILD x child=42 y"
  // gives 42.
  return static_cast<pid_t>(std::strtol(diagnostics.c_str() + key + 7, nullptr, 10));
}

int countLinesBeginning(const std::string& text, const std::string& prefix) {
  int count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) count += line.compare(0, prefix.size(), prefix) == 0;
  return count;
}

namespace {

// Returns the matches of the last scan. The deadline is checked after scanning, so a graceMs of 0
// still makes one full pass.
template <typename Keep>
std::vector<pid_t> liveProcessesWhere(Keep keep, int graceMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  for (;;) {
    std::vector<pid_t> live;
    forEachProcess([&](pid_t pid, const std::vector<std::string>& fields) {
      if (fields[0] != "Z" && keep(pid, fields)) live.push_back(pid);
    });
    if (live.empty() || std::chrono::steady_clock::now() >= until) return live;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::vector<pid_t> liveGroupMembers(pid_t group, int graceMs) {
  const std::string wanted = std::to_string(group);
  return liveProcessesWhere(
      [&](pid_t, const std::vector<std::string>& fields) { return fields[2] == wanted; },
      graceMs);
}

// Only meaningful in a pid namespace of its own: elsewhere it would wait out the grace period and
// list unrelated processes.
std::vector<pid_t> otherLiveProcesses(int graceMs) {
  const pid_t self = getpid();
  return liveProcessesWhere(
      [&](pid_t pid, const std::vector<std::string>&) { return pid != 1 && pid != self; },
      graceMs);
}

std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> zombies;
  const std::string self = std::to_string(getpid());
  forEachProcess([&](pid_t pid, const std::vector<std::string>& fields) {
    if (fields[0] == "Z" && fields[1] == self) zombies.push_back(pid);
  });
  return zombies;
}

bool hasChildren() {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  // WNOHANG returns 0 even while children are still running, so only ECHILD means there are none.
  // WNOWAIT leaves an ended child unreaped, so a later wait still gets its status.
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

std::set<int> openFds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // The listing includes the descriptor that opendir itself opened, which is left out below.
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

std::string fixturePath(const std::string& name) {
  return std::string(PM_TEST_FIXTURE_DIR) + "/" + name;
}

ProgramResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         uid_t uid, int limitMs, Stdout out, Stderr err) {
  ProgramResult result;
  const int outFd = temporaryFile();
  const int errFd = temporaryFile();
  const int fullFd = out == Stdout::kDevFull ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
  const int brokenFd = err == Stderr::kBrokenPipe ? brokenPipeWriter() : -1;
  // Everything the child needs is prepared here: it only calls async-signal-safe functions.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  // These pointers go into the strings' own buffers, so `environment` must not grow or change from
  // here until execve.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (std::string& arg : args) argvp.push_back(arg.data());
  argvp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    if (out == Stdout::kClosed) {
      close(STDOUT_FILENO);
    } else {
      // dup2 clears close-on-exec on the copy, so descriptor 1 survives execve while fullFd itself
      // does not.
      dup2(out == Stdout::kDevFull ? fullFd : outFd, STDOUT_FILENO);
    }
    dup2(err == Stderr::kBrokenPipe ? brokenFd : errFd, STDERR_FILENO);
    // Whatever the test runner inherited, the program starts with SIGPIPE's default action,
    // as under a harness: a write to a broken pipe would end it.
    signal(SIGPIPE, SIG_DFL);
    // The group goes first, since after setuid an ordinary user may no longer change it. `uid`
    // serves as the group id too. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    if (uid != uid_t(-1) && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(125);
    execve(argvp[0], argvp.data(), envp.data());
    _exit(125);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      // Only the program itself is killed, not processes it started. The blocking wait reaps it,
      // and -1 then replaces the signal status to mark the timeout.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (fullFd >= 0) close(fullFd);
  if (brokenFd >= 0) close(brokenFd);
  result.status = status;
  result.out = readFd(outFd);
  result.err = readFd(errFd);
  close(outFd);
  close(errFd);
  return result;
}

// The order matters: mounts are made private before tmpfs covers /dev, or the mount could
// propagate to the namespace this process came from. A failure midway leaves the earlier steps in
// effect.
bool hideDevNull() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0 && access("/dev/null", F_OK) != 0;
}

bool inSandbox() {
  const std::string cmdline = slurp("/proc/1/cmdline");
  // Arguments in cmdline end in NUL, so the NULs on both sides demand a whole argument, not part
  // of one. The explicit length 17 is needed because a plain C string would end at the leading
  // NUL.
  return cmdline.find(std::string("\0pm-test-sandbox\0", 17)) != std::string::npos;
}

std::string outcomeText(bool ok, bool finished, bool launchFailed,
                        const std::optional<std::string>& diagnostics, int runs) {
  std::string cleanup = "-";
  if (diagnostics) {
    const int children = countLinesBeginning(*diagnostics, "PM_CHILD ");
    const int cleanups = countLinesBeginning(*diagnostics, "PM_CLEANUP ");
    const auto cleanupsEndingIn = [&diagnostics](const std::string& end) {
      int count = 0;
      std::istringstream lines(*diagnostics);
      std::string line;
      while (std::getline(lines, line)) {
        // The size check comes before the subtraction, which would wrap around for a line shorter
        // than `end`.
        count += line.compare(0, 11, "PM_CLEANUP ") == 0 && line.size() >= end.size() &&
                 line.compare(line.size() - end.size(), end.size(), end) == 0;
      }
      return count;
    };
    const int completed = cleanupsEndingIn(" completed=1");
    const int notCompleted = cleanupsEndingIn(" completed=0");
    // Stays "bad" unless all counts agree: with runs=2, two PM_CHILD lines and one cleanup each of
    // completed=1 and completed=0 match none of the cases below.
    cleanup = "bad";
    if (children == runs && cleanups == 0) cleanup = "none";
    if (children == runs && cleanups == runs && completed == runs) cleanup = "1";
    if (children == runs && cleanups == runs && notCompleted == runs) cleanup = "0";
  }
  return std::string("ok=") + (ok ? "1" : "0") + " finished=" + (finished ? "1" : "0") +
         " launch=" + (launchFailed ? "1" : "0") + " cleanup=" + cleanup;
}

}  // namespace test_support
