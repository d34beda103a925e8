// Throughput of the output rules alone (line assembly and verdicts, fed in 512-byte reads as
// the drain feeds them), next to the cost of the 512-byte pipe reads they follow. The module
// source is compiled in to reach the rules, which are its file-local functions.
#include "business_uid_holder/business_uid_holder.cpp"

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

std::string linesOf(size_t lineBytes, size_t total) {
  std::string text;
  std::string line(lineBytes - 1, 'p');
  line += '\n';
  while (text.size() < total) text += line;
  text.resize(total);
  return text;
}

void feedInReads(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    business_uid_holder::PackageManagerOutcome outcome;
    for (size_t at = 0; at < text.size(); at += 512) {
      outcome.appendOutput(text.data() + at, std::min<size_t>(512, text.size() - at));
    }
    benchmark::DoNotOptimize(outcome.sawSuccess);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ShortLines(benchmark::State& state) { feedInReads(state, linesOf(8, 1 << 20)); }
// The flood's lines: "package:/data/app/com.example.flood-1/base.apk" and its LF.
void BM_Lines48(benchmark::State& state) { feedInReads(state, linesOf(48, 1 << 20)); }
void BM_Lines128(benchmark::State& state) { feedInReads(state, linesOf(128, 1 << 20)); }
void BM_EndlessLine(benchmark::State& state) {
  feedInReads(state, std::string(1 << 20, 'p'));
}

// 512-byte reads from a pipe that one large write refills: the floor the rules are held to.
void BM_PipeReads512(benchmark::State& state) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  const std::string chunk(65536, 'p');
  char buffer[512];
  for (auto _ : state) {
    if (write(fds[1], chunk.data(), chunk.size()) <= 0) break;
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
  close(fds[0]);
  close(fds[1]);
}

BENCHMARK(BM_ShortLines);
BENCHMARK(BM_Lines48);
BENCHMARK(BM_Lines128);
BENCHMARK(BM_EndlessLine);
BENCHMARK(BM_PipeReads512);

}  // namespace

BENCHMARK_MAIN();
