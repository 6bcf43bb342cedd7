// Spool throughput: points written by startToStore and read back and resent by the
// resender (pauses cut to nothing by a fake clock, to an in-process sink), each beside the
// plain system calls moving the same bytes.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "common/file.h"
#include "agent/cache/resender.h"
#include "agent/cache/spool.h"
#include "agent/cache/test_upstream.h"
#include "log/log.h"
#include "testing/temp_dir.h"

namespace vexolt::cache {
namespace {

namespace fs = std::filesystem;
// Points per batch: each write, file batch and resend round moves points in groups of this size.
constexpr int kBatch = 1000;
// Start time of every fake clock and the timestamp of every point; the resend file is named an
// hour before it.
constexpr int64_t kStart = 1'700'000'000;

// Builds n points that differ only in tag (cpu0 to cpu63, from i % 64) and value (12.5 to 111.5,
// from i % 100).
funcs::Batch MakeBatch(int n) {
  funcs::Batch b;
  for (int i = 0; i < n; ++i) {
    auto* p = b.Add();
    p->set_metric("sys.host.cpu.usage");
    p->set_endpoint("127.0.0.2");
    p->set_tags("cpu=cpu" + std::to_string(i % 64));
    p->set_value(12.5 + i % 100);
    p->set_timestamp(kStart);
    p->set_metrictype("gauge");
    p->set_frequency(10);
  }
  return b;
}

// One JSON line per point, each ending in a newline, so the plain benchmarks move the same bytes
// as the spool.
std::string Lines(const funcs::Batch& b) {
  std::string s;
  for (const auto& p : b) s += *funcs::ToJson(p) + "\n";
  return s;
}

struct LogToTemp {
  testing::TempDir dir;
  // The log directory lives as long as this struct; the destructor resets the logger so the next
  // benchmark can start it again.
  LogToTemp() { (void)log::TryInitLogger({dir.path(), "bench_", ".log", 100, "INFO"}); }
  ~LogToTemp() { log::ResetForTest(); }
};

void BM_SpoolWrite(benchmark::State& state) {
  LogToTemp logs;
  testing::TempDir tmp;
  common::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{kStart}}};
  config::ConfigStore cfg;
  cfg.Update([](config::GlobalConfig& c) { c.Resender.Splittime = 60; });
  SpoolState st;
  SpoolWriter writer(st, cfg, clock);
  auto batch = MakeBatch(kBatch);
  int64_t n = 0;
  for (auto _ : state) {
    // startToStore returns how many points it stored; n feeds both the item count and the cleanup
    // check below.
    n += writer.startToStore(tmp.path(), batch);
    // With all 1000 points stored each time, n hits a multiple of 200000 every 200 iterations, and
    // the files are removed outside the timed part.
    if (n % (200 * kBatch) == 0) {  // keep the file from growing without bound
      state.PauseTiming();
      fs::remove_all(tmp.path());
      // The writer's shared state is reset along with the removed directory.
      st.storeTimeStamp = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SpoolWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainWrite(benchmark::State& state) {
  testing::TempDir tmp;
  const std::string bytes = Lines(MakeBatch(kBatch));
  int64_t n = 0;
  for (auto _ : state) {
    // The file is opened and closed on every iteration, so the cost of opening a file is part of
    // each batch.
    int fd = ::open(tmp.Sub("plain").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    // Writes in chunks of at most 4096 bytes; the last chunk is whatever remains.
    for (size_t off = 0; off < bytes.size(); off += 4096) {
      benchmark::DoNotOptimize(::write(fd, bytes.data() + off, std::min<size_t>(4096, bytes.size() - off)));
    }
    ::close(fd);
    n += kBatch;
    if (n % (200 * kBatch) == 0) {
      state.PauseTiming();
      fs::remove(tmp.Sub("plain"));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n);
  // n / kBatch is the number of iterations, so this counts the bytes of one batch's lines per
  // iteration.
  state.SetBytesProcessed(n / kBatch * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resending one spool file of 20 batches per iteration.
void BM_SpoolResend(benchmark::State& state) {
  LogToTemp logs;
  testing::TempDir tmp;
  TestUpstream up(/*keep_requests=*/false);
  const std::string dir = tmp.Sub("data");
  up.Configure([&](config::GlobalConfig& c) {
    c.Resender.Splittime = 60;
    // A retention far longer than the file's age of 3600 s.
    c.Resender.Retentiontime = 1 << 30;
    c.Resender.Datadir = dir;
  });
  common::FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{kStart}}};
  // Auto-advance lets each of the resender's sleeps pass at once, so only reading and sending is
  // timed.
  clock.SetAutoAdvance(true);
  SpoolState st;
  FillPointTimmer resender(dir, ResendDeps{up.cfg(), clock, up.sender(), up.counters(), st, {}});
  const std::string bytes = Lines(MakeBatch(kBatch));
  constexpr int kBatchesPerFile = 20;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::create_directories(dir);
    const std::string path = dir + "/" + std::to_string(kStart - 3600);  // old enough to resend
    {
      // O_TRUNC rebuilds the file from scratch on every iteration, outside the timed part.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      for (int i = 0; i < kBatchesPerFile; ++i) benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
      ::close(fd);
    }
    state.ResumeTiming();
    // Each iteration must finish the whole file; any result other than kDone ends the run with an
    // error.
    if (resender.ReadThroughBuff(path, {}) != FillPointTimmer::FileResult::kDone) {
      state.SkipWithError("resend failed");
      break;
    }
    n += kBatchesPerFile * kBatch;
  }
  state.SetItemsProcessed(n);
  // The sink's total for the whole run, not a per-iteration figure.
  state.counters["sink_points"] = static_cast<double>(up.sink().PointsReceived());
}
BENCHMARK(BM_SpoolResend)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reading half of a resend alone: lines read through the line reader and decoded.
void BM_SpoolReadDecode(benchmark::State& state) {
  testing::TempDir tmp;
  const std::string bytes = Lines(MakeBatch(kBatch));
  const std::string path = tmp.Sub("spool");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
  }
  int64_t n = 0;
  funcs::Batch batch;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    file::LineReader reader(fd, path);
    std::string line;
    for (;;) {
      auto got = reader.Next(&line);
      // Ends on a read error or when Next reports that no line is left.
      if (!got.ok() || !*got) break;
      // A line that fails to decode is skipped without being counted apart.
      auto p = funcs::FromJson(line);
      if (p.ok()) *batch.Add() = *std::move(p);
      // The batch is emptied every 1000 points, as a resend would hand them on, so it never grows
      // past one batch.
      if (batch.size() == kBatch) batch.Clear();
    }
    ::close(fd);
    // Counts all 20 batches whether or not each line decoded.
    n += 20 * kBatch;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_SpoolReadDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  testing::TempDir tmp;
  const std::string bytes = Lines(MakeBatch(kBatch));
  const std::string path = tmp.Sub("plain");
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    for (int i = 0; i < 20; ++i) benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
  }
  int64_t n = 0;
  // Reads in 4096-byte blocks, the same block size the plain write uses.
  char buf[4096];
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    while (::read(fd, buf, sizeof buf) > 0) benchmark::ClobberMemory();
    ::close(fd);
    n += 20 * kBatch;
  }
  state.SetItemsProcessed(n);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vexolt::cache

BENCHMARK_MAIN();
