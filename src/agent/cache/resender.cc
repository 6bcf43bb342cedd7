#include "agent/cache/resender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/file.h"
#include "common/random.h"
#include "log/log.h"

namespace vexolt::cache {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Share of the spool resent per pause; fixes the bound of every random pause.
constexpr double kPercent = 0.15;
constexpr int64_t kWaitBound = static_cast<int64_t>(5 / kPercent);  // 33 seconds

void UnmarshalFailed(std::string_view err) {
  std::string text = fmt::format("[receiver][ReadThroughBuff] unmarshal failed,err={}\n", err);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  log::ERRORF("[receiver][ReadThroughBuff] unmarshal failed,err={}\n", err);
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

FillPointTimmer::FillPointTimmer(std::string dir, ResendDeps deps) : dir_(std::move(dir)), deps_(std::move(deps)) {}

FillPointTimmer::~FillPointTimmer() { Stop(); }

void FillPointTimmer::Start() {
  if (task_.joinable()) return;
  task_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void FillPointTimmer::Stop() {
  if (!task_.joinable()) return;
  task_.request_stop();
  task_.join();
}

int64_t FillPointTimmer::RandInt(int64_t n) const { return deps_.rand ? deps_.rand(n) : common::RandInt(n); }

void FillPointTimmer::Run(std::stop_token st) {
  if (!Pause(seconds(1), st)) return;
  while (!st.stop_requested()) {
    RunPass(st);
    if (!Pause(seconds(1), st)) return;
  }
}

void FillPointTimmer::RunPass(std::stop_token st) {
  auto cfg = deps_.cfg.Get();
  auto files = getFileNameArr(deps_.clock.NowUnix(), dir_, cfg->Resender.Splittime, cfg->Resender.Retentiontime);
  if (files.empty()) return;
  deps_.state.LatestFileName.store(files.back().time);
  for (auto it = files.rbegin(); it != files.rend() && !st.stop_requested(); ++it) {
    if (ReadThroughBuff(dir_ + "/" + it->name, st) == FileResult::kFailed) return;
  }
}

FillPointTimmer::FileResult FillPointTimmer::ReadThroughBuff(const std::string& path, std::stop_token st) {
  const bool gray = path.find("gray") != std::string::npos;
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    log::ERRORF("[cache][ReadThroughBuff]  br err: {}\n", ErrnoText("open", path, errno));
    return FileResult::kFailed;
  }
  file::LineReader reader(file.fd, path, kMaxLine);
  funcs::Batch batch;
  int read_errors = 0;
  std::string line;
  for (;;) {
    auto got = reader.Next(&line);
    if (absl::IsOutOfRange(got.status())) {
      UnmarshalFailed(fmt::format("line longer than {} bytes", kMaxLine));
      continue;
    }
    if (!got.ok()) {
      log::ERRORF("[cache][ReadThroughBuff]  read file err: {}\n", std::string(got.status().message()));
      if (++read_errors >= kMaxReadErrors) {
        log::ERRORF("[cache][ReadThroughBuff] give up {} for this pass after {} read errors\n", path, read_errors);
        return FileResult::kUnreadable;
      }
      continue;
    }
    read_errors = 0;
    if (!*got) break;
    auto point = funcs::FromJson(line);
    if (!point.ok()) {
      UnmarshalFailed(std::string(point.status().message()));
      continue;
    }
    *batch.Add() = *std::move(point);
    if (batch.size() < kBatchPoints) continue;
    if (sendData(batch, gray, st)) {
      if (!Pause(seconds(RandInt(kWaitBound)), st)) return FileResult::kFailed;
    } else if (!persistentSend(batch, gray, st)) {
      return FileResult::kFailed;
    }
    batch.Clear();
  }
  if (!sendData(batch, gray, st) && !persistentSend(batch, gray, st)) return FileResult::kFailed;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) log::ERRORF("[cache][ReadThroughBuff]  remove file err: {}\n", fmt::format("remove {}: {}", path, ec.message()));
  if (!Pause(seconds(RandInt(kWaitBound)), st)) return FileResult::kDone;
  Pause(milliseconds(RandInt(1000)), st);
  return FileResult::kDone;
}

bool FillPointTimmer::sendData(funcs::Batch& batch, bool gray, std::stop_token st) {
  auto& retries = gray ? deps_.counters.TransferGrayRetryNum : deps_.counters.TransferRetryNum;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      retries.fetch_add(1);
      if (!Pause(seconds(RandInt(attempt == 1 ? 5 : 30)), st)) return false;
    }
    absl::Status s = gray ? deps_.sender.UpdateGary(batch) : deps_.sender.Update(batch, attempt);
    if (s.ok()) return true;
    log::ERRORF("[cache][sendData] Filled point sender to transfer failed, retry {} ({})", attempt, gray ? "gray" : "");
    if (st.stop_requested()) return false;
  }
  return false;
}

bool FillPointTimmer::persistentSend(funcs::Batch& batch, bool gray, std::stop_token st) {
  while (!st.stop_requested()) {
    if (checkLatestFileChange()) return false;
    if (!Pause(seconds(RandInt(kWaitBound)), st)) return false;
    if (sendData(batch, gray, st)) return true;
  }
  return false;
}

bool FillPointTimmer::checkLatestFileChange() {
  auto cfg = deps_.cfg.Get();
  auto files = getFileNameArr(deps_.clock.NowUnix(), cfg->Resender.Datadir, cfg->Resender.Splittime,
                              cfg->Resender.Retentiontime);
  return !files.empty() && files.back().time != deps_.state.LatestFileName.load();
}

}  // namespace vexolt::cache
