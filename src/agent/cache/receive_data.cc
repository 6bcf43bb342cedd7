#include "agent/cache/receive_data.h"

#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "agent/cache/retry.h"
#include "common/random.h"
#include "common/periodic_task.h"
#include "log/log.h"

namespace vexolt::cache {
namespace {

using std::chrono::seconds;

constexpr int64_t kEvaluateEvery = 10;

bool Paused(int64_t now, int64_t start, int64_t length) { return start > 0 && length > 0 && now - start < length; }

int64_t NextPause(int64_t length) {
  switch (length) {
    case 0:
      return 30;
    case 30:
      return 60;
    case 60:
      return 120;
    default:
      return 300;
  }
}

// One channel's part of the evaluation of a window of ten sends.
void Evaluate(int64_t start, int64_t failed, int64_t succeeded, int64_t& pause_start, int64_t& pause_length) {
  if (failed <= 0 || start - pause_start <= pause_length) return;
  if (succeeded == 0) {
    pause_start = start;
    pause_length = NextPause(pause_length);
  } else {
    pause_start = 0;
    pause_length = 0;
  }
}

void PrintLine(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

ReceiveData::ReceiveData(ReceiveDeps deps, int queuelen) : deps_(std::move(deps)), queue_(queuelen) {}

ReceiveData::~ReceiveData() { Stop(); }

int64_t ReceiveData::RandInt(int64_t n) const { return deps_.rand ? deps_.rand(n) : common::RandInt(n); }

void ReceiveData::StoreMetricValue(int limit) {
  if (consumer_.joinable()) return;
  consumer_ = std::jthread([this, limit] { consume(limit, stop_.get_token()); });
}

void ReceiveData::PackageDataTimer(int frequency) {
  if (timer_) return;
  if (frequency < 1) {
    log::WARNF("[cache][PackageDataTimer] package.frequency {} is below 1, sending every second\n", frequency);
    frequency = 1;
  }
  // A tick missed during a long send fires once at once; the rest are dropped and the
  // phase is kept.
  timer_ = std::make_unique<common::PeriodicTask>(
      deps_.clock, common::PeriodicTask::Options{.name = "batch-timer", .period = seconds(frequency), .first_delay = seconds(frequency)},
      [this](std::stop_token) {
        std::lock_guard lk(mu_);
        if (closed_) return false;
        // The agent's stop (stop_) ends the sends, not only the task's own stop.
        if (!items_.empty()) sendLocked(stop_.get_token());
        return true;
      });
  timer_->Start();
}

void ReceiveData::Stop() {
  stop_.request_stop();
  if (consumer_.joinable() && consumer_.get_id() != std::this_thread::get_id()) consumer_.join();
  if (timer_) timer_->Stop();
}

void ReceiveData::consume(int limit, std::stop_token st) {
  if (!deps_.clock.SleepFor(seconds(RandInt(10)), st)) return;
  PrintLine("[cache][PackageDataTimer] start consumer data.\n");
  // Points are taken in runs that fit the batch, so at most the last one of a run triggers
  // a send and no taken point waits outside the queue and the batch while a send runs. The
  // length check uses the queue's length right after each point's removal.
  std::vector<funcs::MetricValue> taken;
  std::vector<size_t> lens;
  while (!st.stop_requested()) {
    const int size = deps_.cfg.Get()->Package.Size;
    size_t room = 1;
    if (size > 0) {
      std::lock_guard lk(mu_);
      const size_t have = static_cast<size_t>(items_.size());
      room = have < static_cast<size_t>(size) ? static_cast<size_t>(size) - have : 1;
    }
    taken.clear();
    lens.clear();
    if (!queue_.TakeUpTo(room, taken, lens, st)) return;
    // Points taken are in the batch before anything else happens, so a stop finds them
    // there (or still in the queue), never only in this task.
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < taken.size(); ++i) {
      if (static_cast<int64_t>(lens[i]) >= limit) {
        log::ERROR("[cache][StoreMetricValue] receiveQueue len exceed!");
        continue;
      }
      *items_.Add() = std::move(taken[i]);
      if (closed_ || st.stop_requested()) continue;  // shutdown spooling collects it
      if (items_.size() >= size) sendLocked(st);
    }
  }
}

void ReceiveData::appendData(funcs::MetricValue&& point) {
  std::lock_guard lk(mu_);
  *items_.Add() = std::move(point);
}

void ReceiveData::sendData() {
  std::lock_guard lk(mu_);
  if (!closed_) sendLocked(stop_.get_token());
}

void ReceiveData::startToStore(const std::string& dir) { deps_.spool.startToStore(dir, items_); }

bool ReceiveData::attempts(bool gray, std::stop_token st, bool* stopped) {
  auto& retries = gray ? deps_.transfer_counters.TransferGrayRetryNum : deps_.transfer_counters.TransferRetryNum;
  auto& succeeded = gray ? counters_.SuccessCountGray : counters_.SuccessCount;
  auto& failed = gray ? counters_.FailedCountGray : counters_.FailedCount;
  RetryResult r = RetryThree(deps_.clock, st, retries, deps_.rand, [&](int attempt) {
    absl::Status s = gray ? deps_.sender.UpdateGary(items_) : deps_.sender.Update(items_, attempt);
    if (s.ok()) {
      succeeded.fetch_add(1);
      return s;
    }
    failed.fetch_add(1);
    if (gray) {
      log::ERROR("[grpc][sendData] sender to transfer gray failed, retry ", attempt);
    } else {
      log::ERROR("[cache][sendData] ReceiveData\uFF0C sender to transfer failed, retry ", attempt);
    }
    return s;
  });
  // A stop ends the attempts without a further one; the batch stays for the shutdown spool.
  // That holds too for a last attempt that the stop cut short: it may still have been
  // delivered, and a later duplicate beats a loss.
  *stopped = r.stopped || (!r.ok && st.stop_requested());
  return r.ok;
}

bool ReceiveData::sendLocked(std::stop_token st) {
  if (st.stop_requested()) return false;
  const auto cfg = deps_.cfg.Get();
  const int64_t start = deps_.clock.NowUnix();
  counters_.ReqCount.fetch_add(1);
  bool stopped = false;

  if (normal_owed_) {
    if (Paused(start, pause_.StartSleepTime, pause_.SleepTime)) {
      startToStore(cfg->Resender.Datadir);
    } else if (!attempts(false, st, &stopped)) {
      if (stopped) return false;
      if (cfg->Resender.Enabled) startToStore(cfg->Resender.Datadir);
    }
    normal_owed_ = false;
  }

  if (gray_owed_) {
    if (Paused(start, pause_.StartSleepTimeGray, pause_.SleepTimeGray)) {
      PrintLine(fmt::format("===>[gray] reqNum: {}, success: {}, failed: {}, StartSleepTime: {}, sleep time: {}\n",
                            counters_.ReqCount.load(), counters_.SuccessCountGray.load(),
                            counters_.FailedCountGray.load(), pause_.StartSleepTimeGray, pause_.SleepTimeGray));
      startToStore(cfg->Resender.Datadirgray);
    } else if (!cfg->Transfer.Gray.empty() && !attempts(true, st, &stopped)) {
      if (stopped) return false;
      if (cfg->Resender.Enabled) startToStore(cfg->Resender.Datadirgray);
    }
  }

  items_.Clear();
  normal_owed_ = gray_owed_ = true;

  if (counters_.ReqCount.load() >= kEvaluateEvery) {
    Evaluate(start, counters_.FailedCount.load(), counters_.SuccessCount.load(), pause_.StartSleepTime,
             pause_.SleepTime);
    Evaluate(start, counters_.FailedCountGray.load(), counters_.SuccessCountGray.load(), pause_.StartSleepTimeGray,
             pause_.SleepTimeGray);
    counters_.ReqCount.store(0);
    counters_.SuccessCount.store(0);
    counters_.FailedCount.store(0);
    counters_.SuccessCountGray.store(0);
    counters_.FailedCountGray.store(0);
  }
  return true;
}

ShutdownSpool ReceiveData::SpoolOnShutdown(std::chrono::milliseconds budget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  ShutdownSpool result;
  stop_.request_stop();
  // A send in progress ends now instead of at its call's deadline; its batch is spooled
  // below like the rest.
  deps_.sender.CancelCalls();

  funcs::Batch batch;
  bool normal_owed = true;
  bool gray_owed = true;
  if (TryLockUntil(mu_, deadline)) {
    closed_ = true;
    mu_.unlock();
    // No send can start any more, so both tasks end promptly; a point the consumer holds
    // lands in the batch before it ends.
    Stop();
    std::lock_guard lk(mu_);
    batch.Swap(&items_);
    normal_owed = normal_owed_;
    gray_owed = gray_owed_;
    result.batch_taken = true;
  } else {
    log::ERROR("[cache][SpoolOnShutdown] the current batch is still held by a send and is not spooled");
  }

  funcs::Batch queued;
  for (auto& p : queue_.Drain()) *queued.Add() = std::move(p);
  result.points = batch.size() + queued.size();

  const auto cfg = deps_.cfg.Get();
  if (!cfg->Resender.Enabled) {
    if (result.points > 0) {
      log::INFOF("[cache][SpoolOnShutdown] resend disabled, {} points dropped\n", result.points);
    }
    return result;
  }
  auto store = [&](const std::string& dir, bool owed) {
    int64_t n = 0;
    if (owed && !batch.empty()) n += deps_.spool.startToStore(dir, batch, deadline);
    if (!queued.empty()) n += deps_.spool.startToStore(dir, queued, deadline);
    return n;
  };
  result.spooled = store(cfg->Resender.Datadir, normal_owed);
  if (!cfg->Transfer.Gray.empty()) result.spooled_gray = store(cfg->Resender.Datadirgray, gray_owed);
  log::INFOF("[cache][SpoolOnShutdown] {} points found, {} spooled to {}, {} to {}\n", result.points, result.spooled,
             cfg->Resender.Datadir, result.spooled_gray, cfg->Resender.Datadirgray);
  return result;
}

PauseState ReceiveData::pauseState() {
  std::lock_guard lk(mu_);
  return pause_;
}

size_t ReceiveData::batchSizeForTest() {
  std::lock_guard lk(mu_);
  return items_.size();
}

}  // namespace vexolt::cache
