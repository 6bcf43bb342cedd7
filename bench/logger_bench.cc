// Logger throughput (lines per second) beside two plain ways of writing the same lines:
// one write() per line, and buffered fwrite().
//
// Compare items_per_second. BM_Logger/threads:1 is one thread logging at INFO (its lines
// are formatted, checked for rotation and queued; the writer thread writes them);
// threads:8 is eight threads logging at once.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace {

using vexolt::testing::TempDir;

TempDir& BenchDir() {
  static TempDir dir;
  return dir;
}

void ClearDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

constexpr const char* kMessage = "[bench][logger] sent {} points to transfer 127.0.0.1:8433, thread {}";

void BM_Logger(benchmark::State& state) {
  const std::string dir = BenchDir().Sub("logger");
  if (state.thread_index() == 0) {
    absl::Status st = vexolt::log::TryInitLogger(vexolt::log::Options{dir, "bench_", ".log", 50, "INFO"});
    if (!st.ok()) state.SkipWithError(std::string(st.message()).c_str());
  }
  int64_t i = 0;
  const int thread = state.thread_index();
  for (auto _ : state) {
    vexolt::log::INFOF(kMessage, i++, thread);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    vexolt::log::ResetForTest();
    ClearDir(dir);
  }
}
BENCHMARK(BM_Logger)->Threads(1)->Threads(8)->UseRealTime();

// The header the logger writes, formatted the cheap way (fixed text) for the plain loops.
constexpr const char* kLine = "[2024-03-05 10:00:00.123456] [INFO][bench][logger] sent {} points to transfer "
                              "127.0.0.1:8433, thread {}\n";

void BM_PlainWritePerLine(benchmark::State& state) {
  const std::string dir = BenchDir().Sub("write");
  std::filesystem::create_directories(dir);
  int fd = ::open((dir + "/plain.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  fmt::memory_buffer buf;
  int64_t i = 0;
  for (auto _ : state) {
    buf.clear();
    fmt::format_to(std::back_inserter(buf), kLine, i++, 0);
    if (::write(fd, buf.data(), buf.size()) < 0) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  ClearDir(dir);
}
BENCHMARK(BM_PlainWritePerLine)->UseRealTime();

void BM_PlainFwrite(benchmark::State& state) {
  const std::string dir = BenchDir().Sub("fwrite");
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir + "/plain.log").c_str(), "a");
  fmt::memory_buffer buf;
  int64_t i = 0;
  for (auto _ : state) {
    buf.clear();
    fmt::format_to(std::back_inserter(buf), kLine, i++, 0);
    std::fwrite(buf.data(), 1, buf.size(), f);
  }
  std::fflush(f);
  state.SetItemsProcessed(state.iterations());
  std::fclose(f);
  ClearDir(dir);
}
BENCHMARK(BM_PlainFwrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
