// The output rules (drain, line assembly, line verdicts, capture, timeout marker, hand-over)
// and the timeout setting, tested in-process: the module source is compiled into this test so
// that its file-local pieces are reachable, and the drain reads a real pipe. The rules have no
// file of their own (they are file-local in business_uid_holder.cpp); this file is named for
// them. Here belong the boundaries of the rules; the runner's processes are in
// business_uid_holder_test.cpp, process-level faults in fault_matrix_test.cpp.
#include "business_uid_holder/business_uid_holder.cpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace business_uid_holder {
namespace {

// Table rows print as their names in failure messages.
using test_support::operator<<;

using namespace std::string_literals;

// One run's output state around a pipe whose write end the test holds.
class Harness {
 public:
  Harness() {
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    drain_ = makeDrainOutput(fds, outputClosed, outcome, captured, readFailed);
  }
  ~Harness() {
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeWriter() {
    close(fds[1]);
    fds[1] = -1;
  }
  void drain() { drain_(); }
  void drainToEnd() {
    for (int i = 0; i < 1000 && !outputClosed; ++i) drain();
    ASSERT_TRUE(outputClosed);
  }
  // Bytes still waiting in whatever pipe the read end is now.
  int pending() const {
    int bytes = -1;
    ioctl(fds[0], FIONREAD, &bytes);
    return bytes;
  }
  // Puts another open file on the read end's descriptor number.
  void replaceReadEnd(int fd) {
    ASSERT_GE(dup2(fd, fds[0]), 0);
    close(fd);
  }

  int fds[2] = {-1, -1};
  bool outputClosed = false;
  bool readFailed = false;
  PackageManagerOutcome outcome;
  std::string captured;

 private:
  std::function<void()> drain_;
};

struct VerdictCase {
  const char* name;
  std::string bytes;
  const char* verdict;  // which sticky flags the bytes set: "success=1 failure=0"
};

class LineVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(LineVerdict, JudgesEveryFinishedLine) {
  Harness h;
  h.write(GetParam().bytes);
  h.closeWriter();
  h.drainToEnd();
  h.outcome.finishLine();
  EXPECT_EQ(std::string("success=") + (h.outcome.sawSuccess ? "1" : "0") + " failure=" +
                (h.outcome.sawFailure ? "1" : "0"),
            GetParam().verdict);
  EXPECT_FALSE(h.readFailed);
}

const std::string k121 = std::string(121, ' ');
const std::string k122 = std::string(122, ' ');

INSTANTIATE_TEST_SUITE_P(
    OutputRules, LineVerdict,
    testing::Values(
        VerdictCase{"success with CR LF", "Success\r\n", "success=1 failure=0"},
        VerdictCase{"blanks around success", " \t \tSuccess \t\n", "success=1 failure=0"},
        VerdictCase{"many leading blanks do not count", std::string(300, ' ') + "Success\n",
                    "success=1 failure=0"},
        VerdictCase{"success after the pkg line", "\tpkg: /data/x.apk\nSuccess\n",
                    "success=1 failure=0"},
        VerdictCase{"exclamation mark", "Success!\n", "success=0 failure=0"},
        VerdictCase{"further letters", "Successful\n", "success=0 failure=0"},
        VerdictCase{"lower case", "success\n", "success=0 failure=0"},
        VerdictCase{"upper case", "SUCCESS\n", "success=0 failure=0"},
        VerdictCase{"VT is not trimmed", "Success\v\n", "success=0 failure=0"},
        VerdictCase{"FF is not trimmed", "Success\f\n", "success=0 failure=0"},
        VerdictCase{"NUL is not trimmed", "Success\0\n"s, "success=0 failure=0"},
        VerdictCase{"high byte", "Success\xff\n", "success=0 failure=0"},
        VerdictCase{"128 bytes exactly", "Success" + k121 + "\n", "success=1 failure=0"},
        VerdictCase{"129 bytes are truncated", "Success" + k122 + "\n", "success=0 failure=0"},
        VerdictCase{"long plain failure", "Failure" + std::string(200, ' ') + "\n",
                    "success=0 failure=1"},
        VerdictCase{"plain failure", "Failure\n", "success=0 failure=1"},
        VerdictCase{"failure bracket alone", "Failure [\n", "success=0 failure=1"},
        VerdictCase{"failure with reason", "Failure [INSTALL_FAILED_INVALID_APK]\n",
                    "success=0 failure=1"},
        VerdictCase{"error alone", "Error:\n", "success=0 failure=1"},
        VerdictCase{"error with text", "Error: no package specified\n", "success=0 failure=1"},
        VerdictCase{"bracket without blank", "Failure[X]\n", "success=0 failure=0"},
        VerdictCase{"failure colon", "Failure: x\n", "success=0 failure=0"},
        VerdictCase{"two blanks before bracket", "Failure  [X]\n", "success=0 failure=0"},
        VerdictCase{"error without colon", "Error\n", "success=0 failure=0"},
        VerdictCase{"blank before colon", "Error : x\n", "success=0 failure=0"},
        VerdictCase{"failure lower case", "failure\n", "success=0 failure=0"},
        VerdictCase{"error upper case", "ERROR: x\n", "success=0 failure=0"},
        VerdictCase{"long failure reason", "Failure [" + std::string(300, 'x') + "]\n",
                    "success=0 failure=1"},
        VerdictCase{"long error", "Error:" + std::string(300, 'x') + "\n", "success=0 failure=1"},
        VerdictCase{"NUL inside an error", "Error:\0x\n"s, "success=0 failure=1"},
        VerdictCase{"success then error", "Success\nError: x\n", "success=1 failure=1"},
        VerdictCase{"error then success", "Error: x\nSuccess\n", "success=1 failure=1"},
        VerdictCase{"lone CR ends lines", "Success\rFailure\r", "success=1 failure=1"},
        VerdictCase{"unterminated last line", "x\nSuccess", "success=1 failure=0"},
        VerdictCase{"nothing", "", "success=0 failure=0"},
        VerdictCase{"only line ends", "\n\r\n\n", "success=0 failure=0"}),
    test_support::RowName());

// Line ends byte by byte, as the rules word them.
uint64_t lineEndBitsOneByOne(const std::string& block) {
  uint64_t bits = 0;
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\r' || block[i] == '\n') bits |= uint64_t{1} << i;
  }
  return bits;
}

TEST(OutputRules, LineEndScanFindsEveryCrAndLfOfABlock) {
  // Blocks of every length up to 64 from line ends and the bytes nearest them: CR and LF with
  // the top bit set, their neighbours, NUL and 0xff.
  const char alphabet[] = {'\r', '\n', '\x8d', '\x8a', '\x0c', '\x0b', '\x0e', '\0', '\xff', 'a'};
  std::mt19937 random(20261218);
  for (int round = 0; round < 2000; ++round) {
    std::string block(static_cast<size_t>(round % 65), 'a');
    for (char& c : block) c = alphabet[random() % sizeof alphabet];
    const uint64_t expected = lineEndBitsOneByOne(block);
    ASSERT_EQ(lineEndBits(block.data(), block.size()), expected) << "round " << round;
    ASSERT_EQ(lineEndBitsByWords(block.data(), block.size()), expected) << "round " << round;
  }
}

class LineEndAt : public testing::TestWithParam<size_t> {};

// A read whose lines end around the scan's 8-, 16- and 64-byte steps and the last byte.
TEST_P(LineEndAt, EndsTheLineThere) {
  const size_t at = GetParam();  // where the LF after "Success" lies in the read
  std::string read = std::string(at - 8, 'y') + "\nSuccess\n";
  read += "Error: x\r";
  read.resize(512, 'z');
  PackageManagerOutcome outcome;
  outcome.appendOutput(read.data(), read.size());
  EXPECT_TRUE(outcome.sawSuccess);
  EXPECT_EQ(outcome.sawFailure, at + 9 < 512) << "the Error: line ends within the read";
  const size_t rest = at + 10 < 512 ? 512 - at - 10 : 0;  // bytes after the CR
  EXPECT_EQ(outcome.line, std::string(std::min<size_t>(rest, 128), 'z'));
}

INSTANTIATE_TEST_SUITE_P(OutputRules, LineEndAt,
                         testing::Values(8, 15, 16, 17, 63, 64, 65, 127, 128, 500, 502, 511));

TEST(OutputRules, LastLineWaitsForAFinishLine) {
  Harness h;
  h.write("Success");
  h.closeWriter();
  h.drainToEnd();
  EXPECT_FALSE(h.outcome.sawSuccess);
  EXPECT_EQ(h.outcome.line, "Success");
  h.outcome.finishLine();
  EXPECT_TRUE(h.outcome.sawSuccess);
  EXPECT_EQ(h.outcome.line, "");
  h.outcome.finishLine();  // on an empty line it changes nothing
  EXPECT_TRUE(h.outcome.sawSuccess);
  EXPECT_FALSE(h.outcome.sawFailure);
}

TEST(OutputRules, LineSplitOverReadsAndCallsIsOneLine) {
  Harness h;
  h.write("  Suc");
  h.drain();
  h.write("ce");
  h.drain();
  EXPECT_EQ(h.outcome.line, "Succe");
  h.write("ss  \nErr");
  h.drain();
  EXPECT_TRUE(h.outcome.sawSuccess);
  h.write("or: x\n");
  h.drain();
  EXPECT_TRUE(h.outcome.sawFailure);
  EXPECT_EQ(h.captured, "  Success  \nError: x\n");
}

TEST(OutputRules, TruncationLivesForOneLine) {
  Harness h;
  h.write(std::string(200, 'y') + "\nSuccess\n");
  h.drain();
  EXPECT_TRUE(h.outcome.sawSuccess);
  EXPECT_FALSE(h.outcome.truncated);
}

TEST(OutputRules, OneCallReadsAtMost16Reads) {
  Harness h;
  h.drain();  // empty pipe: returns, sets nothing
  EXPECT_FALSE(h.outputClosed);
  EXPECT_FALSE(h.readFailed);
  h.write(std::string(20000, 'z'));
  h.drain();
  EXPECT_EQ(h.pending(), 20000 - 16 * 512);
  h.drain();
  EXPECT_EQ(h.pending(), 20000 - 2 * 16 * 512);
  EXPECT_EQ(h.captured, std::string(2048, 'z'));
  EXPECT_FALSE(h.outputClosed);
}

TEST(OutputRules, CapturesTheFirst2048BytesAndJudgesAll) {
  std::string bytes;
  for (int i = 0; bytes.size() < 5000; ++i) bytes += "line " + std::to_string(i) + "\n";
  bytes += "Success\n";
  Harness h;
  h.write(bytes);
  h.closeWriter();
  h.drainToEnd();
  EXPECT_EQ(h.captured, bytes.substr(0, 2048));
  EXPECT_TRUE(h.outcome.sawSuccess);
}

TEST(OutputRules, AfterEndOfFileNothingIsRead) {
  Harness h;
  h.closeWriter();
  h.drain();
  ASSERT_TRUE(h.outputClosed);
  int other[2];
  ASSERT_EQ(pipe2(other, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(write(other[1], "Success\n", 8), 8);
  close(other[1]);
  h.replaceReadEnd(other[0]);
  h.drain();
  EXPECT_EQ(h.pending(), 8);
  EXPECT_TRUE(h.outputClosed);
  EXPECT_EQ(h.captured, "");
}

TEST(OutputRules, ReadFailureIsStickyAndLaterCallsStillRead) {
  Harness h;
  // A directory on the read end's number: read fails with EISDIR.
  h.replaceReadEnd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  h.drain();
  EXPECT_TRUE(h.readFailed);
  EXPECT_FALSE(h.outputClosed);
  int other[2];
  ASSERT_EQ(pipe2(other, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(write(other[1], "Success\n", 8), 8);
  close(other[1]);
  h.replaceReadEnd(other[0]);
  h.drainToEnd();
  EXPECT_EQ(h.captured, "Success\n");
  EXPECT_TRUE(h.outcome.sawSuccess);
  EXPECT_TRUE(h.readFailed);
}

struct MarkerCase {
  const char* name;
  std::string captured;
  std::string expected;
};

class Marker : public testing::TestWithParam<MarkerCase> {};

TEST_P(Marker, EndsTheCaptureWithin2048Bytes) {
  std::string captured = GetParam().captured;
  appendTimeoutMarker(captured);
  EXPECT_EQ(captured, GetParam().expected);
  EXPECT_LE(captured.size(), 2048u);
}

const std::string kMarker = "\n[package manager timeout]";

INSTANTIATE_TEST_SUITE_P(
    OutputRules, Marker,
    testing::Values(
        MarkerCase{"empty", "", kMarker},
        MarkerCase{"ends_in_line_feed", "abc\n", "abc\n" + kMarker},
        MarkerCase{"exactly_2022", std::string(2022, 'a'), std::string(2022, 'a') + kMarker},
        MarkerCase{"of_2023", std::string(2022, 'a') + "b", std::string(2022, 'a') + kMarker},
        MarkerCase{"full_capture", std::string(2048, 'a'), std::string(2022, 'a') + kMarker},
        MarkerCase{"cut_inside_a_character", std::string(2021, 'a') + "\xc3\xa9",
                   std::string(2021, 'a') + "\xc3" + kMarker}),
    test_support::RowName());

struct HandOverCase {
  const char* name;
  std::string captured;
  std::string expected;
};

class HandOver : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOver, CleansACopyAndReplacesTheCallersText) {
  std::string output = "left over";
  handOverOutput(GetParam().captured, &output);
  EXPECT_EQ(output, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    OutputRules, HandOver,
    testing::Values(
        HandOverCase{"controls_DEL_and_UTF8", "\x01\x7f\xc3\xa9\r\n\t ", " \x7f\xc3\xa9"},
        HandOverCase{"trailing_NUL_and_VT", "abc\0\v"s, "abc"},
        HandOverCase{"inner_NUL", "a\0b"s, "a b"},
        HandOverCase{"only_blanks_and_line_ends", " \n\t\r\n ", ""},
        HandOverCase{"leading_and_inner_blanks_stay", "  lead\n\tinner\tx", "  lead\n\tinner\tx"},
        HandOverCase{"timeout_marker_alone", kMarker, kMarker},
        HandOverCase{"unit_separator", "x\x1f", "x"}, HandOverCase{"nothing", "", ""}),
    test_support::RowName());

struct TimeoutValueCase {
  const char* text;  // nullptr: the variable is not set
  int64_t ms;
};

// Names the row in failure messages.
void PrintTo(const TimeoutValueCase& c, std::ostream* os) {
  *os << (c.text != nullptr ? c.text : "(unset)");
}

class TimeoutValue : public testing::TestWithParam<TimeoutValueCase> {};

// The exact value, which a run cannot show at the top of the range: a deadline of 60001 ms
// looks like one of 60000 ms, and on a 32-bit build a huge value does not overflow.
TEST_P(TimeoutValue, IsTheNumberWhenItLiesIn20To60000) {
  const test_support::ScopedEnv timeout(
      "QUENDEL_TEST_PM_TIMEOUT_MS",
      GetParam().text != nullptr ? std::optional<std::string>(GetParam().text) : std::nullopt);
  EXPECT_EQ(timeoutMs(), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(
    OutputRules, TimeoutValue,
    testing::Values(TimeoutValueCase{nullptr, 60000}, TimeoutValueCase{"20", 20},
                    TimeoutValueCase{"19", 60000}, TimeoutValueCase{"59999", 59999},
                    TimeoutValueCase{"60000", 60000}, TimeoutValueCase{"60001", 60000},
                    TimeoutValueCase{"2147483647", 60000},
                    TimeoutValueCase{"99999999999999999999", 60000},
                    TimeoutValueCase{" +21", 21}, TimeoutValueCase{"21 ", 60000},
                    TimeoutValueCase{"  20", 20}, TimeoutValueCase{"+20", 20},
                    TimeoutValueCase{"0", 60000}, TimeoutValueCase{"-20", 60000},
                    TimeoutValueCase{"", 60000}, TimeoutValueCase{"abc", 60000},
                    TimeoutValueCase{"20ms", 60000}, TimeoutValueCase{"0x20", 60000},
                    TimeoutValueCase{"100", 100}));

}  // namespace
}  // namespace business_uid_holder
