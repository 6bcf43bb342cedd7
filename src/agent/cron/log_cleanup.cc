/*
 * Implements the log-directory cleaner. RankLogName parses the logger's file names into a (date,
 * index) rank, and LogCleaner runs CleanOnce on a PeriodicTask that starts at once and repeats
 * every kPeriod. Each pass takes one config snapshot and resolves the directory. It removes ranked
 * regular files older than the retention, then removes all but the newest keep of the rest. A
 * retention below the floor is written back into the ConfigStore.
 */
#include "agent/cron/log_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/file.h"
#include "log/log.h"

namespace vexolt::cron {

namespace {

// Used as the per-file size when log.logsize is below 1, so the divisor is never zero or negative.
constexpr int64_t kDefaultLogSizeMiB = 50;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    log::INFOF("[cron][CleanLog] remove log {} success", path);
  } else {
    log::ERRORF("[cron][CleanLog] remove log {} failed: {}", path, file::ErrnoText(errno));
  }
}

struct RecentFile {
  std::string name;
  LogRank rank;
};

std::string OrDefault(const std::string& value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::optional<LogRank> RankLogName(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // Needs 8 date digits and at least one index digit between prefix and suffix, which also keeps
  // prefix and suffix from overlapping in a short name.
  if (name.size() < prefix.size() + suffix.size() + 9) return std::nullopt;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!IsDigits(middle)) return std::nullopt;
  LogRank rank;
  // Cannot fail, since eight checked digits always fit in int64_t; e.g. tessaro_2024030512.log
  // gives date 20240305 and index 12.
  std::from_chars(middle.data(), middle.data() + 8, rank.date);
  auto [ptr, ec] = std::from_chars(middle.data() + 8, middle.data() + middle.size(), rank.index);
  if (ec != std::errc()) return std::nullopt;  // index too large to be one of ours
  return rank;
}

LogCleaner::LogCleaner(config::ConfigStore& config, common::Clock& clock)
    : config_(config),
      clock_(clock),
      task_(clock, {.name = "log-cleanup", .period = kPeriod, .first_delay = std::chrono::seconds(0)},
            [this](std::stop_token) {
              CleanOnce();
              return true;
            }) {}

LogCleaner::~LogCleaner() { Stop(); }

void LogCleaner::Start() { task_.Start(); }

void LogCleaner::Stop() { task_.Stop(); }

void LogCleaner::CleanOnce() {
  const config::ConfigPtr cfg = config_.Get();
  // The files the logger writes with these settings (its defaults for empty values).
  const std::string prefix = OrDefault(cfg->Log.Logprefix, log::kDefaultPrefix);
  const std::string suffix = OrDefault(cfg->Log.Logsuffix, log::kDefaultSuffix);

  int64_t retention = cfg->Log.Logretention;
  // A retention below 3600 is raised for this pass and in the store; Update checks again so a
  // value raised meanwhile is not lowered.
  if (retention < kMinRetentionSec) {
    retention = kMinRetentionSec;
    config_.Update([](config::GlobalConfig& c) {
      if (c.Log.Logretention < kMinRetentionSec) c.Log.Logretention = kMinRetentionSec;
    });
  }

  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(OrDefault(cfg->Log.Logdir, log::kDefaultDir), ec);
  if (ec) {
    log::ERRORF("[cron][CleanLog] can not get absolute path of log {}", ec.message());
    return;
  }
  // Normalized, with trailing slashes cut except on the root, so removal paths read dir/name; "./"
  // becomes the plain working directory.
  std::string dir = abs.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  absl::StatusOr<std::vector<std::string>> names = file::ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cron][CleanLog] read log dir failed: {}", std::string(names.status().message()));
    return;
  }
  // Avoids a double slash when the directory is the root.
  const std::string head = dir == "/" ? dir : fmt::format("{}/", dir);

  // Only an mtime strictly before now minus retention is removed; a file exactly retention seconds
  // old stays.
  const int64_t cutoff_ns = clock_.NowUnixNano() - retention * 1'000'000'000;
  std::vector<RecentFile> recent;
  for (const std::string& name : *names) {
    const std::optional<LogRank> rank = RankLogName(name, prefix, suffix);
    if (!rank) continue;
    const std::string path = head + name;
    struct stat st {};
    // lstat, so a symlink or directory with a log-like name is never followed or removed.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime_ns < cutoff_ns) {
      Remove(path);
    } else {
      recent.push_back(RecentFile{name, *rank});
    }
  }

  const int64_t size_mib = cfg->Log.Logsize < 1 ? kDefaultLogSizeMiB : cfg->Log.Logsize;
  // E.g. total 200 and size 50 keep 4; a total of 0 or below still keeps 1.
  const size_t keep = static_cast<size_t>(std::max<int64_t>(cfg->Log.Logtotalsize / size_mib, 1));
  if (recent.size() <= keep) return;
  // Newest first: by (date, index); equal ranks by name.
  std::stable_sort(recent.begin(), recent.end(), [](const RecentFile& a, const RecentFile& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    // Ranks tie when index digits differ only by leading zeros, such as ...01 and ...1; the name
    // then decides.
    return a.name > b.name;
  });
  std::vector<std::string> doomed;
  for (size_t i = keep; i < recent.size(); ++i) doomed.push_back(recent[i].name);
  // Removed in name order so the removal lines come out in a fixed order.
  std::sort(doomed.begin(), doomed.end());
  for (const std::string& name : doomed) Remove(head + name);
}

}  // namespace vexolt::cron
