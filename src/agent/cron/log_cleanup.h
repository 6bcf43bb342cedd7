#pragma once
// Removal of the agent's old log files.
//
// A pass lists `log.logdir` in name order and looks only at the regular files whose names
// have the whole form of the logger's files: `log.logprefix`, an 8-digit date, the index
// digits and `log.logsuffix` (an empty directory, prefix or suffix means the logger's own
// default: log, tessaro_, .log). Nothing else in the directory is ever touched (fatal.log,
// kernel.record, compressed or renamed logs, other programs' files). Of those files, one
// modified longer ago than `log.logretention` seconds (at least 3600) is removed; of the
// others only the newest `log.logtotalsize` / `log.logsize` files (at least one) are kept,
// newest meaning the largest (date, index). Every removal is logged.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/periodic_task.h"

namespace vexolt::cron {

// Rank of a log file name: (date YYYYMMDD, index) when the whole name is prefix + 8 digits
// + one or more index digits + suffix; nullopt for any other name.
struct LogRank {
  int64_t date = 0;
  uint64_t index = 0;
  auto operator<=>(const LogRank&) const = default;
};
std::optional<LogRank> RankLogName(std::string_view name, std::string_view prefix, std::string_view suffix);

class LogCleaner {
 public:
  static constexpr std::chrono::seconds kPeriod{600};
  static constexpr int kMinRetentionSec = 3600;

  LogCleaner(config::ConfigStore& config, common::Clock& clock);
  ~LogCleaner();
  LogCleaner(const LogCleaner&) = delete;
  LogCleaner& operator=(const LogCleaner&) = delete;

  // Runs a pass at once and then every 600 seconds on its own thread ("log-cleanup").
  void Start();
  // Stops the thread (an ongoing pass completes first).
  void Stop();
  // One pass on the calling thread.
  void CleanOnce();
  // Passes completed by the thread (tests).
  int64_t PassesForTest() const { return task_.Runs(); }

 private:
  config::ConfigStore& config_;
  common::Clock& clock_;
  common::PeriodicTask task_;
};

}  // namespace vexolt::cron
