#pragma once
// Removal of the agent's old log files.
//
// A pass lists `log.logdir` in name order and looks at the files (never directories) whose
// names start with `log.logprefix`: a file modified longer ago than `log.logretention`
// seconds (at least 3600) is removed; of the others only the newest
// `log.logtotalsize` / `log.logsize` files (at least one) are kept, newest meaning the
// largest (date, index) in the name prefix + YYYYMMDD + index digits + any text. Files whose
// names do not have that form rank oldest. Every removal is logged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/config/config.h"
#include "common/clock.h"

namespace vexolt::cron {

// Rank of a log file name: (date YYYYMMDD, index) from prefix + 8 digits + digits + any
// text; nullopt when the name does not have that form.
struct LogRank {
  int64_t date = 0;
  uint64_t index = 0;
  auto operator<=>(const LogRank&) const = default;
};
std::optional<LogRank> RankLogName(std::string_view name, std::string_view prefix);

class LogCleaner {
 public:
  static constexpr std::chrono::seconds kPeriod{600};
  static constexpr int kMinRetentionSec = 3600;

  LogCleaner(config::ConfigStore& config, common::Clock& clock);
  ~LogCleaner();
  LogCleaner(const LogCleaner&) = delete;
  LogCleaner& operator=(const LogCleaner&) = delete;

  // Runs a pass at once and then every 600 seconds on its own thread.
  void Start();
  // Stops the thread (an ongoing pass completes first).
  void Stop();
  // One pass on the calling thread.
  void CleanOnce();
  // Passes completed by the thread (tests).
  int64_t PassesForTest() const { return passes_.load(); }

 private:
  void Run(std::stop_token st);

  config::ConfigStore& config_;
  common::Clock& clock_;
  std::atomic<int64_t> passes_{0};
  std::jthread clean_thread_;
};

}  // namespace vexolt::cron
