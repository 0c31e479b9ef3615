// Records per second of the file target against spdlog's file sink, in one
// process and with eight processes writing into one file at once, the
// memory used over a million records, and one retention pass in a crowded
// folder. Every writer flushes each record to the
// file, as the target does.
//
//   build/default/bin/kest_bench
#include <benchmark/benchmark.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kest/log_segments.h"
#include "kest/log_target_default.h"
#include "kest/logger.h"
#include "kest/logging_core.h"
#include "platform/sysinfo/testing/fake_system_services.h"
#include "vocabulary/testing/scratch_folder.h"

namespace {

const std::string kMessage(100, 'm');
constexpr int kProcesses = 8;
constexpr int kRecordsPerProcess = 20000;

using BenchFolder = validator::testing::ScratchFolder;

// All bytes in the folder: the live file and any segments made on the way.
long long folderBytes(const std::string& folder) {
  long long total = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) total += static_cast<long long>(entry.file_size());
  }
  return total;
}

long residentKiB() {
  long pages = 0;
  long resident = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void reportThroughput(benchmark::State& state, const std::string& folder, long long records) {
  state.SetItemsProcessed(records);
  state.SetBytesProcessed(folderBytes(folder));
}

// One registered target under its own identifier, threshold 0, logging
// through a Logger as the library's callers do.
class KestWriter {
 public:
  KestWriter(const std::string& folder, const char* name) : target_("BENCH"), logger_("BENCH") {
    target_.setLogFile(name, folder.c_str());
    target_.setLogLevel(static_cast<kest::Log_Level>(0));
    registered_ = kest::LoggingCore::getInstance()->registerTarget(&target_);
    logger_.setComponent("Bench");
  }
  ~KestWriter() {
    if (registered_) kest::LoggingCore::getInstance()->unregisterTarget(&target_);
  }
  bool registered() const { return registered_; }
  void write() { logger_.info("%s", kMessage.c_str()); }

 private:
  kest::LogTargetDefault target_;
  kest::Logger logger_;
  bool registered_ = false;
};

std::shared_ptr<spdlog::logger> makeSpdlog(std::shared_ptr<spdlog::sinks::sink> sink) {
  auto logger = std::make_shared<spdlog::logger>("bench", std::move(sink));
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);  // a flush after every record
  return logger;
}

// spdlog's file sink made safe across processes the usual way: an exclusive
// flock around each record and its flush.
class FlockFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FlockFileSink(const std::string& path)
      : file_(path), lockFd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FlockFileSink() override {
    if (lockFd_ != -1) close(lockFd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    flock(lockFd_, LOCK_EX);
    file_.log(message);
    file_.flush();
    flock(lockFd_, LOCK_UN);
  }
  void flush_() override {}

 private:
  spdlog::sinks::basic_file_sink_st file_;
  int lockFd_;
};

void BM_KestTarget(benchmark::State& state) {
  BenchFolder folder;
  KestWriter writer(folder.path(), "kest.log");
  if (!writer.registered()) {
    state.SkipWithError("target did not register");
    return;
  }
  for (auto _ : state) writer.write();
  reportThroughput(state, folder.path(), state.iterations());
}
BENCHMARK(BM_KestTarget);

// The least the file target's protocol allows: the lock taken and given back
// with SEM_UNDO around one write(2) of a ready-made line of the same shape and
// length as the target's, into a file opened for appending. No formatting,
// no time conversion: the library is measured against this floor.
class ProtocolFloor {
 public:
  explicit ProtocolFloor(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)),
        setId_(semget(IPC_PRIVATE, 2, IPC_CREAT | 0600)),
        line_("12/24/26 15:04:05:123 | [INFO] |  |  |  | Bench |  |  | 123456 | " + kMessage +
              "\n") {
    if (setId_ != -1) {
      sembuf free{1, 1, 0};
      semop(setId_, &free, 1);
    }
  }
  ~ProtocolFloor() {
    if (fd_ != -1) close(fd_);
    if (setId_ != -1) semctl(setId_, 0, IPC_RMID);
  }
  bool usable() const { return fd_ != -1 && setId_ != -1; }
  bool write() {
    sembuf take{1, -1, SEM_UNDO};
    sembuf give{1, 1, SEM_UNDO};
    if (semop(setId_, &take, 1) != 0) return false;
    bool written = ::write(fd_, line_.data(), line_.size()) == static_cast<ssize_t>(line_.size());
    return semop(setId_, &give, 1) == 0 && written;
  }

 private:
  int fd_;
  int setId_;
  std::string line_;
};

void BM_ProtocolFloor(benchmark::State& state) {
  BenchFolder folder;
  ProtocolFloor floor(folder.file("floor.log"));
  if (!floor.usable()) {
    state.SkipWithError("no file or no semaphore set");
    return;
  }
  for (auto _ : state) {
    if (!floor.write()) state.SkipWithError("a record was not written");
  }
  reportThroughput(state, folder.path(), state.iterations());
}
BENCHMARK(BM_ProtocolFloor);

void BM_SpdlogBasicFileSinkFlushEach(benchmark::State& state) {
  BenchFolder folder;
  auto logger =
      makeSpdlog(std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder.file("spdlog.log")));
  for (auto _ : state) logger->info("{}", kMessage);
  logger->flush();
  reportThroughput(state, folder.path(), state.iterations());
}
BENCHMARK(BM_SpdlogBasicFileSinkFlushEach);

void BM_SpdlogFlockPerRecord(benchmark::State& state) {
  BenchFolder folder;
  std::string path = folder.file("flock.log");
  auto logger = makeSpdlog(std::make_shared<FlockFileSink>(path));
  for (auto _ : state) logger->info("{}", kMessage);
  reportThroughput(state, folder.path(), state.iterations());
}
BENCHMARK(BM_SpdlogFlockPerRecord);

// Forks kProcesses writers that each log kRecordsPerProcess records into one
// file, and waits for all of them.
template <typename WriteAll>
void runProcesses(benchmark::State& state, const std::string& folder, WriteAll writeAll) {
  for (auto _ : state) {
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t child = fork();
      if (child == 0) _exit(writeAll() ? 0 : 1);
      children.push_back(child);
    }
    bool allWrote = true;
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      allWrote = allWrote && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (!allWrote) state.SkipWithError("a writer failed");
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kRecordsPerProcess);
  state.SetBytesProcessed(folderBytes(folder));
}

void BM_KestTargetEightProcesses(benchmark::State& state) {
  BenchFolder folder;
  std::string folderPath = folder.path();
  runProcesses(state, folder.path(), [&] {
    KestWriter writer(folderPath, "kest.log");
    for (int i = 0; i < kRecordsPerProcess; ++i) writer.write();
    return writer.registered();
  });
}
BENCHMARK(BM_KestTargetEightProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_SpdlogFlockEightProcesses(benchmark::State& state) {
  BenchFolder folder;
  std::string path = folder.file("flock.log");
  runProcesses(state, folder.path(), [&] {
    auto logger = makeSpdlog(std::make_shared<FlockFileSink>(path));
    for (int i = 0; i < kRecordsPerProcess; ++i) logger->info("{}", kMessage);
    return true;
  });
}
BENCHMARK(BM_SpdlogFlockEightProcesses)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Resident memory after the first thousand records and after a million: the
// per-record path must not grow.
void BM_KestTargetMemoryOverAMillionRecords(benchmark::State& state) {
  BenchFolder folder;
  KestWriter writer(folder.path(), "kest.log");
  long warmedUp = 0;
  long long written = 0;
  for (auto _ : state) {
    writer.write();
    if (++written == 1000) warmedUp = residentKiB();
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(residentKiB() - warmedUp);
  state.counters["rss_KiB"] = static_cast<double>(residentKiB());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KestTargetMemoryOverAMillionRecords)
    ->Iterations(1000000)
    ->Unit(benchmark::kMillisecond);

// Retention in a folder crowded by others, as /tmp can be: the time of one
// pass and the resident memory it adds, for a folder of range(0) files not
// named after the log, a folder of others named after it holding as many,
// and a few segments of the log's own. Neither may grow with the crowd
// beyond reading the folder's own entries.
void BM_RetentionInACrowdedFolder(benchmark::State& state) {
  BenchFolder folder;
  const auto crowd = static_cast<int>(state.range(0));
  const std::string theirs = folder.path() + "/kest.d";
  std::filesystem::create_directory(theirs);
  for (int i = 0; i < crowd; ++i) {
    const std::string name = std::to_string(i);
    std::ofstream(folder.path() + "/other-" + name).close();
    std::ofstream(theirs + "/" + name).close();
  }
  kest::LogTargetDefault target("RETENTION");
  target.setLogFile("kest.log", folder.path().c_str());
  const long before = residentKiB();
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* time : {"01-00-00", "02-00-00", "03-00-00"}) {
      std::ofstream(folder.path() + "/kest " + kest::dayTextAt(::time(nullptr)) + " " + time +
                    ".log")
          .close();
    }
    state.ResumeTiming();
    target.removeLogFilesExceptLastN(2);
  }
  state.counters["rss_growth_KiB"] = static_cast<double>(residentKiB() - before);
  state.counters["entries"] = static_cast<double>(2 * crowd);
}
BENCHMARK(BM_RetentionInACrowdedFolder)
    ->Arg(10000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The target looks for marker files in the console user's home; a
  // throw-away home keeps the machine's own untouched.
  platform::sysinfo::testing::ScopedConsoleHome home;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
