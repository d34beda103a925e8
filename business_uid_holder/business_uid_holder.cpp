// The business UID holder module: its process-wide state and its package-manager runner.
//
// One runner call owns one pipe and one child for its whole length and keeps nothing between
// calls. It is single-threaded, installs no signal handler and leaves the SIGCHLD disposition
// alone; the signal mask changes only for the length of a diagnostic write and is restored
// exactly.

#include "business_uid_holder/business_uid_holder.h"

#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>  // also declares environ

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace business_uid_holder {

// State of the holder-management operations. The package-manager runner never touches it; it
// is built before main and destroyed at exit.
std::mutex gMutex;
std::map<std::string, std::string> gAttemptResults;
std::string gAuthorizedPackage;
std::string gAuthorizedApkSha256;

namespace {

constexpr size_t kReadBytes = 512;
constexpr int kMaxReadsPerDrain = 16;
constexpr size_t kMaxLineBytes = 128;
constexpr size_t kMaxCapturedBytes = 2048;
constexpr int64_t kMaxPollSliceMs = 100;
constexpr long kMinTimeoutMs = 20;
constexpr long kMaxTimeoutMs = 60000;
constexpr char kTimeoutMarker[] = "\n[package manager timeout]";
constexpr size_t kTimeoutMarkerBytes = sizeof(kTimeoutMarker) - 1;
constexpr char kDefaultScript[] = "/system/bin/pm";
constexpr char kDefaultShell[] = "/system/bin/sh";
constexpr int kExitSetUpFailed = 126;
constexpr int kExitExecFailed = 127;

template <size_t N>
bool lineBegins(const char* text, size_t size, const char (&prefix)[N]) {
  return size >= N - 1 && std::memcmp(text, prefix, N - 1) == 0;
}

template <size_t N>
bool lineIs(const char* text, size_t size, const char (&word)[N]) {
  return size == N - 1 && std::memcmp(text, word, N - 1) == 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The first byte of [from, to) that is not a leading blank, or `to`.
const char* skipBlanks(const char* from, const char* to) {
  while (from < to && isBlank(*from)) ++from;
  return from;
}

// Line ends are looked for a block of this many bytes at a time: one bit per byte.
constexpr size_t kScanBlockBytes = 64;

// The line ends of one block, in one pass: bit i is set when block[i] is CR or LF, for i below
// `size` (at most kScanBlockBytes). This form runs anywhere: eight bytes are compared at once
// in a 64-bit word, and the last few one by one.
uint64_t lineEndBitsByWords(const char* block, size_t size) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7f;
  constexpr uint64_t kEach = 0x0101010101010101;
  // The top bit of each zero byte of v, and of no other: no carry crosses a byte.
  const auto zeroBytes = [](uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); };
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word = 0;  // block[i] in the low byte, whatever the machine's byte order
    for (size_t k = 0; k < 8; ++k) {
      word |= uint64_t{static_cast<unsigned char>(block[i + k])} << (8 * k);
    }
    const uint64_t hits = zeroBytes(word ^ (kEach * '\r')) | zeroBytes(word ^ (kEach * '\n'));
    // Gathers the eight flags, byte 0's lowest, into the top byte of the product.
    bits |= (((hits >> 7) * 0x0102040810204080) >> 56) << i;
  }
  for (; i < size; ++i) {
    if (block[i] == '\r' || block[i] == '\n') bits |= uint64_t{1} << i;
  }
  return bits;
}

#if defined(__SSE2__)
// Bit i set: byte i of the 16 at `bytes` is CR or LF.
uint64_t lineEndBits16(const char* bytes) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i hits =
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
  return static_cast<uint16_t>(_mm_movemask_epi8(hits));
}

// The same with SSE2, 16 bytes at a time; a tail shorter than 16 goes by words.
uint64_t lineEndBitsBySse2(const char* block, size_t size) {
  if (size == kScanBlockBytes) {  // every block of a read but its last
    return lineEndBits16(block) | lineEndBits16(block + 16) << 16 |
           lineEndBits16(block + 32) << 32 | lineEndBits16(block + 48) << 48;
  }
  uint64_t bits = 0;
  size_t i = 0;
  for (; i + 16 <= size; i += 16) bits |= lineEndBits16(block + i) << i;
  return i < size ? bits | lineEndBitsByWords(block + i, size - i) << i : bits;
}
#endif

uint64_t lineEndBits(const char* block, size_t size) {
#if defined(__SSE2__)
  return lineEndBitsBySse2(block, size);
#else
  return lineEndBitsByWords(block, size);
#endif
}

// The line verdicts of one run. The line scan below is built for speed (a block of line ends
// at a time, lines passed over by their first byte); the plain statement of the same rules,
// byte by byte, is the model in fuzz/output_rules_fuzz.cpp, and the fuzzer checks that the two
// agree. `line` is the line being assembled: at most kMaxLineBytes, no
// leading blank, no CR or LF; `truncated` says bytes of it were dropped. The two saw-flags are
// sticky for the run.
struct PackageManagerOutcome {
  std::string line;
  bool truncated = false;
  bool sawSuccess = false;
  bool sawFailure = false;

  // Line assembly: every CR and every LF ends a line; other bytes, NUL included, are text.
  void appendOutput(const char* data, size_t size);
  void finishLine();

 private:
  void takeLine(const char* from, const char* lineEnd);
  void appendToLine(const char* from, const char* to);
  void judgeLine(const char* text, size_t size, bool lineTruncated);
};

// Whether a line that begins with byte c can meet a rule: every rule's text begins with S, F
// or E, and leading blanks are skipped. An empty line begins with its own line end: no.
bool mayMeetARule(char c) { return c == 'S' || c == 'F' || c == 'E' || isBlank(c); }

void PackageManagerOutcome::appendOutput(const char* data, size_t size) {
  // Each byte is looked at once, a block at a time; the line ends of a block are then taken
  // lowest bit first. A line that lies whole in this read and cannot meet a rule by its first
  // byte is passed over: most lines are.
  const char* from = data;
  for (size_t base = 0; base < size; base += kScanBlockBytes) {
    uint64_t ends = lineEndBits(data + base, std::min(kScanBlockBytes, size - base));
    while (ends != 0) {
      const char* lineEnd = data + base + __builtin_ctzll(ends);
      ends &= ends - 1;
      if (!line.empty() || mayMeetARule(*from)) takeLine(from, lineEnd);
      from = lineEnd + 1;
    }
  }
  appendToLine(from, data + size);
}

// Ends the line that [from, lineEnd) completes.
void PackageManagerOutcome::takeLine(const char* from, const char* lineEnd) {
  if (line.empty()) {
    // A whole line within this read is judged where it lies instead of being copied into
    // `line` first; the result is the same.
    from = skipBlanks(from, lineEnd);
    const size_t length = static_cast<size_t>(lineEnd - from);
    judgeLine(from, std::min(length, kMaxLineBytes), length > kMaxLineBytes);
  } else if (mayMeetARule(line.front())) {
    appendToLine(from, lineEnd);
    finishLine();
  } else {
    // Begun in an earlier read with a byte that no rule begins with: the rest changes nothing.
    line.clear();
    truncated = false;
  }
}

void PackageManagerOutcome::appendToLine(const char* from, const char* to) {
  if (line.empty()) from = skipBlanks(from, to);
  const size_t length = static_cast<size_t>(to - from);
  const size_t room = kMaxLineBytes - line.size();
  truncated = truncated || length > room;
  line.append(from, std::min(length, room));
}

void PackageManagerOutcome::finishLine() {
  judgeLine(line.data(), line.size(), truncated);
  line.clear();
  truncated = false;
}

inline void PackageManagerOutcome::judgeLine(const char* text, size_t size, bool lineTruncated) {
  // Most lines are told apart by their first byte alone. A line never begins with a blank, so
  // trimming its end cannot change that byte.
  if (size == 0 || (text[0] != 'S' && text[0] != 'F' && text[0] != 'E')) return;
  while (size > 0 && isBlank(text[size - 1])) --size;
  // A truncated line may only look like "Success"; the failure rules hold for any line.
  if (!lineTruncated && lineIs(text, size, "Success")) sawSuccess = true;
  if (lineIs(text, size, "Failure") || lineBegins(text, size, "Failure [") ||
      lineBegins(text, size, "Error:")) {
    sawFailure = true;
  }
}

// The drain step of one run: a closure over that run's output state. Each call reads what the
// non-blocking read end holds now, at most kMaxReadsPerDrain reads, so it never waits and the
// supervision loop regains control after at most 16 x 512 bytes.
auto makeDrainOutput(const int (&pipeFds)[2], bool& outputClosed, PackageManagerOutcome& outcome,
                     std::string& capturedOutput, bool& readFailed) {
  return [&pipeFds, &outputClosed, &outcome, &capturedOutput, &readFailed]() {
    char buffer[kReadBytes];
    for (int attempt = 0; attempt < kMaxReadsPerDrain; ++attempt) {
      if (outputClosed) return;
      const ssize_t count = read(pipeFds[0], buffer, sizeof buffer);
      if (count > 0) {
        const size_t size = static_cast<size_t>(count);
        outcome.appendOutput(buffer, size);
        if (capturedOutput.size() < kMaxCapturedBytes) {
          capturedOutput.append(buffer, std::min(size, kMaxCapturedBytes - capturedOutput.size()));
        }
      } else if (count == 0) {
        outputClosed = true;
        return;
      } else if (errno == EINTR) {
        continue;  // counts as an attempt, so a signal storm cannot hold the loop here
      } else if (errno == EAGAIN) {
        return;
      } else {
        readFailed = true;
        return;
      }
    }
  };
}

void appendTimeoutMarker(std::string& capturedOutput) {
  if (capturedOutput.size() > kMaxCapturedBytes - kTimeoutMarkerBytes) {
    capturedOutput.resize(kMaxCapturedBytes - kTimeoutMarkerBytes);
  }
  capturedOutput.append(kTimeoutMarker, kTimeoutMarkerBytes);
}

// Gives the caller a copy of the capture with control bytes other than TAB, LF and CR turned
// into SPACEs (so the text holds no NUL) and trailing blanks and line ends removed.
void handOverOutput(const std::string& capturedOutput, std::string* output) {
  if (output == nullptr) return;
  std::string text = capturedOutput;
  for (char& c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') c = ' ';
  }
  const size_t last = text.find_last_not_of(" \t\r\n");
  text.resize(last == std::string::npos ? 0 : last + 1);
  output->swap(text);
}

// CLOCK_MONOTONIC in milliseconds, 64-bit even where time_t and long are 32 bits. A failed or
// negative reading gives false.
bool monotonicMs(int64_t* nowMs) {
  timespec now{};
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
  const int64_t ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  if (ms < 0) return false;
  *nowMs = ms;
  return true;
}

int64_t timeoutMs() {
  const char* text = std::getenv("QUENDEL_TEST_PM_TIMEOUT_MS");
  if (text == nullptr) return kMaxTimeoutMs;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || value < kMinTimeoutMs || value > kMaxTimeoutMs || *end != '\0') {
    return kMaxTimeoutMs;
  }
  return value;
}

// The value of an override variable when it is an absolute path, used in place; otherwise
// the built-in path.
const char* absolutePathOr(const char* variable, const char* builtIn) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] == '/' ? value : builtIn;
}

// The child, from fork to execve. No allocation, no locks, no stdio: only these system calls,
// each failure ending the child at once.
[[noreturn]] void execChild(const char* shellPath, const std::vector<const char*>& commandLine,
                            int readFd, int writeFd) {
  if (setpgid(0, 0) != 0) _exit(kExitSetUpFailed);
  close(readFd);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (nullFd < 0) _exit(kExitSetUpFailed);
  if (dup2(nullFd, STDIN_FILENO) < 0) _exit(kExitSetUpFailed);
  if (nullFd > STDERR_FILENO) close(nullFd);
  if (dup2(writeFd, STDOUT_FILENO) < 0 || dup2(writeFd, STDERR_FILENO) < 0) {
    _exit(kExitSetUpFailed);
  }
  if (writeFd > STDERR_FILENO) close(writeFd);
  // When the caller started with 0, 1 or 2 closed, the pipe or /dev/null may already sit on
  // its target number; dup2 then leaves close-on-exec set, so it is cleared on all three.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_SETFD, 0) != 0) _exit(kExitSetUpFailed);
  }
  execve(shellPath, const_cast<char* const*>(commandLine.data()), environ);
  _exit(kExitExecFailed);
}

// Writes one diagnostic line so that a reader of standard error that went away cannot end the
// process: SIGPIPE is blocked around the write and, when this write raised it, taken back with
// sigwait, so that the runner never loses control of its child over a line of text. A SIGPIPE
// that was pending before stays pending, the caller's mask is restored as it was, and a failed
// write is ignored.
void writeIdLine(const char* tag, pid_t child, const char* lastKey, bool lastValue) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t callerMask;
  sigprocmask(SIG_BLOCK, &pipeOnly, &callerMask);
  sigset_t pending;
  sigemptyset(&pending);
  const bool pendingBefore = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  // The ids are fetched in this order and printed as long: pid_t is 32 bits on both widths.
  const long caller = static_cast<long>(getpid());
  const long callerGroup = static_cast<long>(getpgrp());
  const long childGroup = static_cast<long>(getpgid(child));
  std::fprintf(stderr, "%s caller=%ld child=%ld caller_group=%ld child_group=%ld %s=%d\n", tag,
               caller, static_cast<long>(child), callerGroup, childGroup, lastKey,
               lastValue ? 1 : 0);
  // Standard error is unbuffered unless the caller made it otherwise; either way the bytes
  // leave while SIGPIPE is blocked.
  std::fflush(stderr);

  sigemptyset(&pending);
  if (!pendingBefore && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    int taken = 0;
    sigwait(&pipeOnly, &taken);
  }
  sigprocmask(SIG_SETMASK, &callerMask, nullptr);
}

// The commands whose success needs a "Success" line as well as status 0.
bool needsSuccessLine(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "uninstall" || args[0] == "install");
}

bool runPackageManager(const std::vector<std::string>& args, std::string* output,
                       bool* launchFailed, bool* finished) {
  if (finished != nullptr) *finished = true;
  if (output != nullptr) output->clear();
  if (launchFailed != nullptr) *launchFailed = false;

  int64_t startMs = 0;
  if (!monotonicMs(&startMs)) return false;
  const int64_t deadlineMs = startMs + timeoutMs();

  int pipeFds[2] = {-1, -1};
  if (pipe(pipeFds) != 0) return false;
  if (fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC) != 0 ||
      fcntl(pipeFds[0], F_SETFL, O_NONBLOCK) != 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }

  // Complete and with its capacity reserved before the fork: the child must not allocate.
  std::vector<const char*> commandLine;
  commandLine.reserve(args.size() + 3);
  commandLine.push_back("sh");
  commandLine.push_back(absolutePathOr("QUENDEL_TEST_PM_SCRIPT", kDefaultScript));
  for (const std::string& arg : args) commandLine.push_back(arg.c_str());
  commandLine.push_back(nullptr);
  const char* shellPath = absolutePathOr("QUENDEL_TEST_PM_SHELL", kDefaultShell);

  const pid_t child = fork();
  if (child < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  if (child == 0) execChild(shellPath, commandLine, pipeFds[0], pipeFds[1]);

  if (finished != nullptr) *finished = false;
  // Closed at once, so that end of file arrives when the child's side lets go of the pipe.
  close(pipeFds[1]);
  pipeFds[1] = -1;
  // Both sides set the group, so it exists whichever runs first; once the child has executed
  // the shell the parent's call fails and the group id tells.
  const bool ownGroup = setpgid(child, child) == 0 || getpgid(child) == child;
  writeIdLine("PM_CHILD", child, "own_group", ownGroup);

  std::string capturedOutput;
  capturedOutput.reserve(kMaxCapturedBytes);
  PackageManagerOutcome outcome;
  outcome.line.reserve(kMaxLineBytes);
  bool outputClosed = false;
  bool readFailed = false;
  const auto drainOutput =
      makeDrainOutput(pipeFds, outputClosed, outcome, capturedOutput, readFailed);
  int waitStatus = 0;

  bool completed = false;
  bool timedOut = false;
  bool childGone = false;
  for (;;) {
    int64_t nowMs = 0;
    if (!monotonicMs(&nowMs)) break;
    // Tested before the drain and the exit test: a child ending at the deadline timed out.
    if (nowMs >= deadlineMs) {
      timedOut = true;
      break;
    }
    drainOutput();
    if (readFailed) break;

    // WNOWAIT leaves a terminated child a zombie, so its pid and group id cannot be reused
    // before the group has been signalled below.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == child) {
        completed = true;
        break;
      }
    } else if (errno == ECHILD) {
      // Reaped behind our back (SIGCHLD ignored): the pid may already be someone else's.
      childGone = true;
      break;
    } else if (errno != EINTR) {
      break;
    }

    if (!monotonicMs(&nowMs)) break;
    const int64_t remainingMs = deadlineMs - nowMs;
    if (remainingMs <= 0) {
      timedOut = true;
      break;
    }
    // Only a wait of at most one slice that ends early when the pipe turns readable or hangs
    // up; after end of file it is a plain sleep.
    pollfd entry{outputClosed ? -1 : pipeFds[0], POLLIN | POLLHUP, 0};
    if (poll(&entry, 1, static_cast<int>(std::min(remainingMs, kMaxPollSliceMs))) < 0 &&
        errno != EINTR) {
      break;
    }
  }

  if (!childGone) {
    writeIdLine("PM_CLEANUP", child, "completed", completed);
    // The group goes even after a clean exit: what the child left running must not outlive it.
    if (ownGroup) kill(-child, SIGKILL);
    if (!completed) kill(child, SIGKILL);
    pid_t reaped = -1;
    do {
      reaped = waitpid(child, &waitStatus, 0);
    } while (reaped < 0 && errno == EINTR);
    completed = completed && reaped == child;
  }

  drainOutput();
  if (finished != nullptr) *finished = completed;
  close(pipeFds[0]);
  pipeFds[0] = -1;
  if (timedOut) appendTimeoutMarker(capturedOutput);
  handOverOutput(capturedOutput, output);

  const bool exitedNormally = completed && WIFEXITED(waitStatus);
  if (launchFailed != nullptr && exitedNormally && WEXITSTATUS(waitStatus) == kExitExecFailed) {
    *launchFailed = true;
  }
  bool ok = exitedNormally && WEXITSTATUS(waitStatus) == 0 && !readFailed;
  if (ok) {
    // A failure line fails every command, also one whose package manager exits 0 after it
    // (level 19's "path" with the service down); install and uninstall need "Success" too.
    outcome.finishLine();  // an unterminated last line counts too
    ok = !outcome.sawFailure && (outcome.sawSuccess || !needsSuccessLine(args));
  }
  return ok;
}

}  // namespace

bool runPackageManagerForTest(const std::vector<std::string>& args, std::string* output,
                              bool* launchFailed, bool* finished) {
  return runPackageManager(args, output, launchFailed, finished);
}

}  // namespace business_uid_holder
