#include "agent/cron/log_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"

namespace vexolt::cron {

namespace {

constexpr int64_t kDefaultLogSizeMiB = 50;

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names of the directory's entries in name order, or the error text.
bool ListNames(const std::string& dir, std::vector<std::string>* names, std::string* error) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *error = fmt::format("open {}: {}", dir, std::strerror(errno));
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names->emplace_back(name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

void Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    log::INFOF("[cron][CleanLog] remove log {} success", path);
  } else {
    log::ERRORF("[cron][CleanLog] remove log {} failed: {}", path, std::strerror(errno));
  }
}

struct RecentFile {
  std::string name;
  std::optional<LogRank> rank;
};

}  // namespace

std::optional<LogRank> RankLogName(std::string_view name, std::string_view prefix) {
  if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (rest.size() < 9 || !IsDigits(rest.substr(0, 8))) return std::nullopt;
  size_t end = 8;
  while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
  if (end == 8) return std::nullopt;
  LogRank rank;
  std::from_chars(rest.data(), rest.data() + 8, rank.date);
  auto [ptr, ec] = std::from_chars(rest.data() + 8, rest.data() + end, rank.index);
  if (ec != std::errc()) return std::nullopt;  // index too large to be one of ours
  return rank;
}

LogCleaner::LogCleaner(config::ConfigStore& config, common::Clock& clock) : config_(config), clock_(clock) {}

LogCleaner::~LogCleaner() { Stop(); }

void LogCleaner::Start() {
  if (clean_thread_.joinable()) return;
  clean_thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void LogCleaner::Stop() {
  if (!clean_thread_.joinable()) return;
  clean_thread_.request_stop();
  clean_thread_.join();
}

void LogCleaner::Run(std::stop_token st) {
  do {
    CleanOnce();
    passes_.fetch_add(1);
  } while (clock_.SleepFor(kPeriod, st));
}

void LogCleaner::CleanOnce() {
  const config::ConfigPtr cfg = config_.Get();
  const std::string& prefix = cfg->Log.Logprefix;
  if (prefix.empty()) return;

  int64_t retention = cfg->Log.Logretention;
  if (retention < kMinRetentionSec) {
    retention = kMinRetentionSec;
    config_.Update([](config::GlobalConfig& c) {
      if (c.Log.Logretention < kMinRetentionSec) c.Log.Logretention = kMinRetentionSec;
    });
  }

  std::error_code ec;
  std::filesystem::path abs = cfg->Log.Logdir.empty() ? std::filesystem::current_path(ec)
                                                      : std::filesystem::absolute(cfg->Log.Logdir, ec);
  if (ec) {
    log::ERRORF("[cron][CleanLog] can not get absolute path of log {}", ec.message());
    return;
  }
  std::string dir = abs.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  std::vector<std::string> names;
  std::string error;
  if (!ListNames(dir, &names, &error)) {
    log::ERRORF("[cron][CleanLog] read log dir failed: {}", error);
    return;
  }
  const std::string head = dir == "/" ? dir : fmt::format("{}/", dir);

  const int64_t cutoff_ns = clock_.NowUnixNano() - retention * 1'000'000'000;
  std::vector<RecentFile> recent;
  for (const std::string& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string path = head + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    const int64_t mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (mtime_ns < cutoff_ns) {
      Remove(path);
    } else {
      recent.push_back(RecentFile{name, RankLogName(name, prefix)});
    }
  }

  const int64_t size_mib = cfg->Log.Logsize < 1 ? kDefaultLogSizeMiB : cfg->Log.Logsize;
  const size_t keep = static_cast<size_t>(std::max<int64_t>(cfg->Log.Logtotalsize / size_mib, 1));
  if (recent.size() <= keep) return;
  // Newest first: by (date, index), names without them last; equal ranks by name.
  std::stable_sort(recent.begin(), recent.end(), [](const RecentFile& a, const RecentFile& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.name > b.name;
  });
  std::vector<std::string> doomed;
  for (size_t i = keep; i < recent.size(); ++i) doomed.push_back(recent[i].name);
  std::sort(doomed.begin(), doomed.end());
  for (const std::string& name : doomed) Remove(head + name);
}

}  // namespace vexolt::cron
