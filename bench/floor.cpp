// The floors that bench/run holds the driver against, with nothing of the driver's own work:
//
//   floor pm ARGS...   starts "sh /system/bin/pm ARGS..." as the driver does (a process group
//                      of its own, standard input on /dev/null, standard output and error on
//                      one pipe) and makes only the system calls of the driver's loop: per pass
//                      16 non-blocking 512-byte reads, waitid with WNOWAIT and WNOHANG, a poll
//                      of at most 100 ms; then the group kill, the reap and a last drain. No
//                      line is judged, nothing is kept or printed. Exits with pm's status.
//   floor read         reads standard input in 512-byte reads to its end: a bare reader.
//
// Plain C calls only, linked statically like the driver.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kReadBytes = 512;
constexpr int kReadsPerPass = 16;
constexpr int kPollSliceMs = 100;

int bareRead() {
  char buffer[kReadBytes];
  ssize_t n = 0;
  while ((n = read(STDIN_FILENO, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
  }
  return n == 0 ? 0 : 1;
}

// Reads up to 16 times; false once end of file has been read.
bool drain(int fd) {
  char buffer[kReadBytes];
  for (int i = 0; i < kReadsPerPass; ++i) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n < 0) return true;
  }
  return true;
}

int supervise(int argc, char** argv) {
  // "sh", the script, the arguments, a null pointer.
  const char* command[64] = {"sh", "/system/bin/pm"};
  int n = 2;
  for (int i = 2; i < argc && n < 63; ++i) command[n++] = argv[i];
  command[n] = nullptr;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return 125;
  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    execv("/system/bin/sh", const_cast<char* const*>(command));
    _exit(127);
  }
  close(fds[1]);
  setpgid(child, child);
  bool open = true;
  for (;;) {
    if (open) open = drain(fds[0]);
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      break;
    }
    pollfd entry{open ? fds[0] : -1, POLLIN | POLLHUP, 0};
    poll(&entry, 1, kPollSliceMs);
  }
  kill(-child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (open) drain(fds[0]);
  close(fds[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "read") == 0) return bareRead();
  if (argc >= 2 && std::strcmp(argv[1], "pm") == 0) return supervise(argc, argv);
  return 2;
}
