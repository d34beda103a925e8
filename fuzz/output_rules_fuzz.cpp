// Differential fuzzing of the output rules: the module's drain, line assembly, verdicts,
// capture, timeout marker and hand-over, fed through a real pipe in pieces the fuzzer chooses,
// against a plain model of the same rules written here byte by byte. Any difference aborts,
// and libFuzzer keeps the input. The module source is compiled in, as in
// business_uid_holder/output_rules_test.cpp, because the rules are its file-local functions.
#include "business_uid_holder/business_uid_holder.cpp"

#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using business_uid_holder::PackageManagerOutcome;

// The rules, straight from their wording.
struct Model {
  std::string line;
  bool truncated = false;
  bool sawSuccess = false;
  bool sawFailure = false;
  std::string captured;

  void finishLine() {
    std::string trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
      trimmed.pop_back();
    }
    if (!truncated && trimmed == "Success") sawSuccess = true;
    if (trimmed == "Failure") sawFailure = true;
    if (trimmed.size() >= 9 && trimmed.substr(0, 9) == "Failure [") sawFailure = true;
    if (trimmed.size() >= 6 && trimmed.substr(0, 6) == "Error:") sawFailure = true;
    line.clear();
    truncated = false;
  }

  void byte(unsigned char b) {
    if (b == '\r' || b == '\n') {
      finishLine();
    } else if (line.empty() && (b == '\t' || b == ' ')) {
      // leading blank: dropped
    } else if (line.size() >= 128) {
      truncated = true;
    } else {
      line.push_back(static_cast<char>(b));
    }
  }

  void read(const std::string& bytes) {
    for (const char c : bytes) byte(static_cast<unsigned char>(c));
    for (const char c : bytes) {
      if (captured.size() < 2048) captured.push_back(c);
    }
  }

  std::string handOver(bool timedOut) const {
    std::string text = captured;
    if (timedOut) {
      if (text.size() > 2022) text.resize(2022);
      text += "\n[package manager timeout]";
    }
    for (char& c : text) {
      const unsigned char b = static_cast<unsigned char>(c);
      if (b <= 0x1f && b != 0x09 && b != 0x0a && b != 0x0d) c = ' ';
    }
    while (!text.empty() &&
           (text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
            text.back() == ' ')) {
      text.pop_back();
    }
    return text;
  }
};

void check(bool same, const char* what) {
  if (!same) {
    std::fprintf(stderr, "output rules differ from the model: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool timedOut = input.ConsumeBool();
  const bool finalFinishLine = input.ConsumeBool();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
  bool outputClosed = false;
  bool readFailed = false;
  PackageManagerOutcome outcome;
  std::string captured;
  const auto drainOutput = business_uid_holder::makeDrainOutput(fds, outputClosed, outcome,
                                                                captured, readFailed);
  Model model;
  std::string pending;  // written but not yet drained, as the model sees it
  size_t written = 0;
  while (input.remaining_bytes() > 0 && written < 60000) {
    const std::string piece = input.ConsumeBytesAsString(input.ConsumeIntegralInRange(0, 700));
    if (write(fds[1], piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
    written += piece.size();
    pending += piece;
    // Sometimes several pieces wait in the pipe, so reads split them differently.
    if (input.ConsumeBool()) {
      drainOutput();
      const int left = [&] {
        int bytes = 0;
        ioctl(fds[0], FIONREAD, &bytes);
        return bytes;
      }();
      const size_t taken = pending.size() - static_cast<size_t>(left);
      model.read(pending.substr(0, taken));
      pending.erase(0, taken);
      check(model.line == outcome.line, "line after a drain");
      check(model.truncated == outcome.truncated, "truncated after a drain");
      check(model.sawSuccess == outcome.sawSuccess, "sawSuccess after a drain");
      check(model.sawFailure == outcome.sawFailure, "sawFailure after a drain");
      check(model.captured == captured, "capture after a drain");
    }
  }
  close(fds[1]);
  for (int i = 0; i < 100 && !outputClosed; ++i) drainOutput();
  close(fds[0]);
  check(outputClosed && !readFailed, "end of file");
  model.read(pending);

  if (timedOut) business_uid_holder::appendTimeoutMarker(captured);
  std::string output = "previous";
  business_uid_holder::handOverOutput(captured, &output);
  check(output == model.handOver(timedOut), "handed-over text");
  check(captured.size() <= 2048, "capture bound");
  if (finalFinishLine) {
    outcome.finishLine();
    model.finishLine();
  }
  check(model.line == outcome.line, "line");
  check(model.sawSuccess == outcome.sawSuccess, "sawSuccess");
  check(model.sawFailure == outcome.sawFailure, "sawFailure");
  return 0;
}
