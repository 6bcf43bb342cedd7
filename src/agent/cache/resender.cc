/*
 * Resends the points of one spool directory. Each periodic pass scans the eligible files and walks
 * them newest first, decoding each line from JSON and cutting batches by point count and encoded
 * size. Each batch is sent with three attempts, then repeatedly until delivered. The lines done
 * are recorded after each delivered batch, and a file is deleted once its last batch is delivered.
 * The group chosen at construction picks the gray or main sender and retry counter, and random
 * pauses from the injected or default random function pace the sends.
 */
#include "agent/cache/resender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>

#include "common/file.h"
#include "common/random.h"
#include "common/trace.h"
#include "log/log.h"

namespace vexolt::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Share of the spool resent per pause; fixes the bound of every random pause.
constexpr double kPercent = 0.15;
// 5 / 0.15 is 33.3, truncated to 33, so RandInt(kWaitBound) pauses 0 to 32 seconds.
constexpr int64_t kWaitBound = static_cast<int64_t>(5 / kPercent);  // 33 seconds
// Longest piece of a point's text quoted in a log line.
constexpr size_t kQuoteLimit = 200;

// Reports a line that cannot be decoded both on standard output and in the error log, with the
// same text.
void UnmarshalFailed(std::string_view err) {
  std::string text = fmt::format("[receiver][ReadThroughBuff] unmarshal failed,err={}\n", err);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed,err={}\n", err);
}

// A 6000-byte string becomes its first 200 bytes followed by "... (6000 bytes)".
std::string Quote(const std::string& s) {
  if (s.size() <= kQuoteLimit) return s;
  return fmt::format("{}... ({} bytes)", s.substr(0, kQuoteLimit), s.size());
}

// Bytes a point adds to a request: the element's tag, its length and the element.
size_t PointBytes(const funcs::MetricValue& p) {
  // For a 300-byte point the length varint takes 2 bytes, giving 1 + 2 + 300 = 303.
  const size_t n = p.ByteSizeLong();
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

// Directories are compared by SpoolDirKey, so a directory that is both main and gray, or any
// directory when no gray one is set, belongs to the main group.
SpoolGroup GroupOfDir(const std::string& dir, config::ConfigStore& cfg) {
  const auto c = cfg.Get();
  const std::string key = SpoolDirKey(dir);
  if (!c->Resender.Datadirgray.empty() && key == SpoolDirKey(c->Resender.Datadirgray) &&
      key != SpoolDirKey(c->Resender.Datadir)) {
    return SpoolGroup::kGray;
  }
  return SpoolGroup::kMain;
}

}  // namespace

FillPointTimmer::FillPointTimmer(std::string dir, ResendDeps deps, SpoolGroup group)
    : dir_(std::move(dir)),
      deps_(std::move(deps)),
      group_(group),
      task_(deps_.clock,
            common::PeriodicTask::Options{.name = group == SpoolGroup::kGray ? "resend-gray" : "resend",
                                          .period = seconds(1),
                                          .first_delay = seconds(1)},
            [this](std::stop_token st) {
              // Each tick runs one pass, and the lambda returns true whatever the pass came to.
              RunPass(st);
              return true;
            }) {}

// The group is read from the config once, here, and group_ is const, so a later config change does
// not move the resender to another group.
FillPointTimmer::FillPointTimmer(std::string dir, ResendDeps deps)
    : FillPointTimmer(dir, deps, GroupOfDir(dir, deps.cfg)) {}

FillPointTimmer::~FillPointTimmer() { Stop(); }

void FillPointTimmer::Start() { task_.Start(); }

void FillPointTimmer::Stop() { task_.Stop(); }

// An injected rand (the tests pass one returning 0) replaces common::RandInt.
int64_t FillPointTimmer::RandInt(int64_t n) const { return deps_.rand ? deps_.rand(n) : common::RandInt(n); }


std::vector<SpoolFile> FillPointTimmer::Scan() {
  auto cfg = deps_.cfg.Get();
  return getFileNameArr(deps_.clock.NowUnix(), dir_, cfg->Resender.Splittime,
                        deps_.state.Retention(cfg->Resender.Retentiontime), deps_.state);
}

void FillPointTimmer::RunPass(std::stop_token st) {
  auto files = Scan();
  auto gone = [&](const std::string& name) {
    return std::none_of(files.begin(), files.end(), [&](const SpoolFile& f) { return f.name == name; });
  };
  // Dropping names the scan no longer lists lets a file that reappears under the same name be
  // reported again.
  std::erase_if(unreadable_, gone);
  std::erase_if(progress_unkept_, gone);
  if (files.empty()) return;
  // Set before sending so that checkLatestFileChange can tell when a newer eligible file appears
  // during this pass.
  latest_file_name_ = files.back().time;
  // Scan's list ends with the newest file, so walking from the back starts with it; kUnreadable
  // and kCurrent go on to older files, and only kFailed ends the pass.
  for (auto it = files.rbegin(); it != files.rend() && !st.stop_requested(); ++it) {
    if (ReadThroughBuff(dir_ + "/" + it->name, st) == FileResult::kFailed) return;
  }
}

void FillPointTimmer::Unreadable(const std::string& name, const std::string& why) {
  if (unreadable_.insert(name).second) {
    log::ERRORF("[cache][ReadThroughBuff] cannot read, skipped (later passes retry it quietly): {}\n", why);
  }
}

bool FillPointTimmer::Deliver(funcs::Batch& batch, const std::string& name, int64_t lines_done, std::stop_token st) {
  bool paced = false;
  // Only a batch that succeeds on its first round of attempts is followed by a pause;
  // persistentSend already paused before each of its tries.
  if (sendData(batch, st)) {
    paced = true;
  } else if (!persistentSend(batch, st)) {
    return false;
  }
  // Progress is written only after delivery; a failed write is logged once per file and resending
  // goes on.
  absl::Status s = WriteProgress(dir_, name, lines_done);
  if (!s.ok() && progress_unkept_.insert(name).second) {
    log::ERRORF("[cache][ReadThroughBuff] progress of {}/{} not kept: {}\n", dir_, name, std::string(s.message()));
  }
  batch.Clear();
  return !paced || Pause(seconds(RandInt(kWaitBound)), st);
}

FillPointTimmer::FileResult FillPointTimmer::ReadThroughBuff(const std::string& path, std::stop_token st) {
  const std::string name = path.substr(path.rfind('/') + 1);
  auto time = ParseSpoolName(name);
  if (!time.ok()) {
    Unreadable(name, fmt::format("{}: {}", path, std::string(time.status().message())));
    return FileResult::kUnreadable;
  }
  // From here on the writer leaves the file alone.
  if (!deps_.state.Seal(dir_, *time, deps_.clock.NowUnix(), deps_.cfg.Get()->Resender.Splittime)) {
    return FileResult::kCurrent;
  }
  Fd file;
  if (absl::Status s = OpenRegular(path, O_RDONLY, 0, file); !s.ok()) {
    Unreadable(name, absl::IsFailedPrecondition(s) ? std::string(s.message()) : fmt::format("br err: {}", std::string(s.message())));
    return FileResult::kUnreadable;
  }
  // Lines up to done were delivered in earlier passes; they are counted but not decoded again.
  const int64_t done = ReadProgress(dir_, name);
  file::LineReader reader(file.fd, path, kMaxLine);
  funcs::Batch batch;
  size_t bytes = 0;
  int64_t lines = 0;  // lines read so far
  int read_errors = 0;
  std::string line;
  for (;;) {
    auto got = reader.Next(&line);
    // An over-long line still counts as a line, so the numbering stays aligned with the recorded
    // progress; it is reported only past done.
    if (absl::IsOutOfRange(got.status())) {
      if (++lines > done) UnmarshalFailed(fmt::format("line longer than {} bytes", kMaxLine));
      continue;
    }
    if (!got.ok()) {
      // Three consecutive read errors give up the file for this pass; any successful read resets
      // the count.
      if (++read_errors >= kMaxReadErrors) {
        Unreadable(name, fmt::format("read file err: {}", std::string(got.status().message())));
        return FileResult::kUnreadable;
      }
      continue;
    }
    read_errors = 0;
    if (!*got) break;
    if (++lines <= done) continue;
    auto point = funcs::FromJson(line);
    if (!point.ok()) {
      UnmarshalFailed(std::string(point.status().message()));
      continue;
    }
    const size_t size = PointBytes(*point);
    if (size > kMaxRequestBytes) {
      log::ERRORF(
          "[cache][ReadThroughBuff] point of {} bytes cannot fit in a request of at most {} bytes, dropped: "
          "metric {}, endpoint {}, line {} of {}\n",
          size, kMaxRequestBytes, Quote(point->metric()), Quote(point->endpoint()), lines, path);
      continue;
    }
    // When adding this point would overflow the request, the batch goes first with progress lines
    // - 1, because the current line is not yet in it.
    if (!batch.empty() && bytes + size > kMaxRequestBytes) {
      if (!Deliver(batch, name, lines - 1, st)) return FileResult::kFailed;
      bytes = 0;
    }
    *batch.Add() = *std::move(point);
    bytes += size;
    // A batch that reaches 1000 points goes at once, and its progress includes the current line.
    if (batch.size() >= kBatchPoints) {
      if (!Deliver(batch, name, lines, st)) return FileResult::kFailed;
      bytes = 0;
    }
  }
  // The rest (possibly empty: the gray group still gets its request, the main group's send
  // of nothing succeeds at once).
  if (!sendData(batch, st) && !persistentSend(batch, st)) return FileResult::kFailed;
  // The state is unsealed only after a successful removal, so a file that could not be removed
  // stays sealed.
  absl::Status removed = RemoveSpoolFile(dir_, name);
  if (!removed.ok()) {
    log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", std::string(removed.message()));
  } else {
    deps_.state.Unseal(dir_, *time);
  }
  // After each file comes a pause of 0 to 32 seconds plus up to 999 milliseconds; a stop during
  // the first skips the second, and the file counts as done either way.
  if (!Pause(seconds(RandInt(kWaitBound)), st)) return FileResult::kDone;
  Pause(milliseconds(RandInt(1000)), st);
  return FileResult::kDone;
}

bool FillPointTimmer::sendData(funcs::Batch& batch, std::stop_token st) {
  trace::Span span("resend.send", "resend");
  const bool gray = group_ == SpoolGroup::kGray;
  // Each group has its own retry counter, which RetryThree raises before attempts 1 and 2.
  auto& retries = gray ? deps_.counters.TransferGrayRetryNum : deps_.counters.TransferRetryNum;
  auto result = RetryThree(deps_.clock, st, retries, deps_.rand, [&](int attempt) {
    // Only the main sender is given the attempt number.
    absl::Status s = gray ? deps_.sender.UpdateGary(batch) : deps_.sender.Update(batch, attempt);
    if (!s.ok()) {
      log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt,
                  gray ? "gray" : "");
    }
    return s;
  });
  return result.ok;
}

bool FillPointTimmer::persistentSend(funcs::Batch& batch, std::stop_token st) {
  while (!st.stop_requested()) {
    // Giving up once a newer eligible file appears ends the pass, so the next pass starts with the
    // newest file instead of retrying an old batch without end.
    if (checkLatestFileChange()) return false;
    if (!Pause(seconds(RandInt(kWaitBound)), st)) return false;
    if (sendData(batch, st)) return true;
  }
  return false;
}

bool FillPointTimmer::checkLatestFileChange() {
  auto files = Scan();
  // Compared with the newest name the pass began with; an empty scan never counts as a change.
  return !files.empty() && files.back().time != latest_file_name_;
}

}  // namespace vexolt::cache
