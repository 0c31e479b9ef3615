// codesign-check on the universal Developer ID fixture, side by side with
// `openssl dgst -sha256` of the same file (the machine's SHA-256 limit): wall time of whole processes, and the peak
// memory the check needs beyond the mapped file. The in-process cases show
// the library alone.
//
//   build/default/bin/bench_codesign --benchmark_min_time=2
//   bench/signature-ratios     (the ratios on a ~100 MB file, and a validator run)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/security/verifier/code_signing.h"

extern char** environ;

namespace {

const char* const kFixture = BENCH_FIXTURE_PATH;

double fileMegabytes() {
  struct stat info {};
  if (::stat(kFixture, &info) != 0) return 0;
  return static_cast<double>(info.st_size) / (1024.0 * 1024.0);
}

// Runs the command, waits, and answers its peak resident size in MB (or
// a negative value when it could not be run or failed).
double runProcess(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  struct rusage usage {};
  if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void reportMemory(benchmark::State& state, double peakMegabytes) {
  state.counters["peak_rss_MB"] = peakMegabytes;
  state.counters["beyond_file_MB"] = peakMegabytes - fileMegabytes();
}

void processBenchmark(benchmark::State& state, const std::vector<std::string>& command) {
  double peak = 0;
  for (auto _ : state) {
    double used = runProcess(command);
    if (used < 0) {
      state.SkipWithError("the command failed");
      return;
    }
    peak = std::max(peak, used);
  }
  reportMemory(state, peak);
}

void BM_OpensslDgst(benchmark::State& state) {
  processBenchmark(state, {"/usr/bin/openssl", "dgst", "-sha256", kFixture});
}

void BM_CodesignCheck(benchmark::State& state) {
  processBenchmark(state, {CODESIGN_CHECK_PATH, "--no-system-store", "--threads",
                           std::to_string(state.range(0)), kFixture});
}

std::unique_ptr<platform::security::StaticCode> openFixture(benchmark::State& state) {
  std::unique_ptr<platform::security::StaticCode> code;
  if (!platform::security::StaticCode::createWithPath(kFixture, code).ok()) {
    state.SkipWithError("cannot open " BENCH_FIXTURE_PATH " (scripts/fixtures fetches it)");
  }
  return code;
}

platform::security::VerifyOptions pinnedAnchorsOnly(unsigned threads) {
  platform::security::VerifyOptions options;
  options.trust.useSystemTrustStore = false;
  options.hashThreads = threads;
  return options;
}

void BM_CheckValidityInProcess(benchmark::State& state) {
  auto code = openFixture(state);
  if (!code) return;
  auto options = pinnedAnchorsOnly(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto report = code->checkValidity(options);
    if (!report.status.ok()) {
      state.SkipWithError(report.status.message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fileMegabytes() * 1024 * 1024));
}

// Everything but the page hashes: structure, CMS, timestamp and chain.
void BM_SigningInformationInProcess(benchmark::State& state) {
  auto code = openFixture(state);
  if (!code) return;
  auto options = pinnedAnchorsOnly(1);
  for (auto _ : state) {
    auto report = code->signingInformation(options);
    if (!report.status.ok()) {
      state.SkipWithError(report.status.message.c_str());
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_SigningInformationInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodesignCheck)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckValidityInProcess)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
