// What one run-log line costs through the facade: formatting into the
// fixed buffer, the "%s" hand-over, the inter-process lock and the flushed
// write of the file target. The file lies in a temporary folder, and the
// library's console user has a home folder there too.
#include <benchmark/benchmark.h>

#include <string>

#include "runlog/testing/captured_run_log.h"
#include "vocabulary/testing/scratch_folder.h"

namespace {

void BM_ZUNLogShortLine(benchmark::State& state) {
  validator::testing::ScratchFolder folder;
  runlog::testing::CapturedRunLog runLog(folder.file("run.log"));
  for (auto _ : state) {
    ZUNLog(runLogService, "KEMValidator", 4, "%s", "Terminal command launched");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZUNLogShortLine);

void BM_ZUNLogCutMessage(benchmark::State& state) {
  validator::testing::ScratchFolder folder;
  runlog::testing::CapturedRunLog runLog(folder.file("run.log"));
  const std::string message(3000, 'x');
  for (auto _ : state) {
    ZUNLog(runLogService, "KEMValidator", 2, "%s", message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZUNLogCutMessage);

void BM_ZUNLogUnattachedService(benchmark::State& state) {
  ZUNLoggingService* service = ZUNGetLoggingService("unattached");
  for (auto _ : state) {
    ZUNLog(service, "KEMValidator", 4, "%s", "dropped");
  }
  ZUNRelease(service);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ZUNLogUnattachedService);

}  // namespace

BENCHMARK_MAIN();
