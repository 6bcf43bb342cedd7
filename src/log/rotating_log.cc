/*
 * Opens and rotates one logger's files. Open picks today's name and index with ChooseIndex and
 * opens that file. Each log call runs Check under mu_, which tracks the local date once per
 * second, moves to the next index when a size check finds the file at the limit, and reopens the
 * current name when it is missing. Write formats a header from the log clock and hands it with the
 * message to the FileWriter, which also receives each new descriptor through SwitchTo.
 */
#include "log/rotating_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>

#include <absl/status/status.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "common/clock.h"
#include "common/file.h"
#include "log/log_time.h"

namespace vexolt::log {

namespace {

constexpr int kOpenFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kFileMode = 0644;

// open is retried while a signal interrupts it (EINTR); any other failure returns -1 with errno as
// open left it.
int OpenOnce(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), kOpenFlags, kFileMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens path in dir for appending; a directory that has gone (removed while the agent
// runs) is created again. -1 with errno on failure.
int OpenForAppend(const std::string& dir, const std::string& path) {
  int fd = OpenOnce(path);
  // Only a missing path component (ENOENT) is worth recreating the directory for; success and
  // other errors return unchanged.
  if (fd >= 0 || errno != ENOENT) return fd;
  if (!file::EnsureDir(dir).ok()) {
    // EnsureDir's status carries no errno, so ENOENT stands for a directory that could not be
    // made.
    errno = ENOENT;
    return -1;
  }
  return OpenOnce(path);
}

int64_t NowSec() {
  auto now = detail::LogClock().Now();
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string DateText(int64_t date) {
  return fmt::format("{}{:02}{:02}", date / 10000, date / 100 % 100, date % 100);
}

// Orders by seconds, then nanoseconds: {5 s, 10 ns} is later than {5 s, 9 ns}, and equal times
// give false.
bool Later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::string LogFileName(const RotatingLogSettings& s, int64_t date, int64_t index) {
  return fmt::format("{}/{}{}{}{}", s.dir, s.prefix, DateText(date), index, s.suffix);
}

std::optional<int64_t> IndexFromName(const RotatingLogSettings& s, std::string_view path) {
  const std::string head = fmt::format("{}/", s.dir);
  if (path.substr(0, head.size()) != head) return std::nullopt;
  std::string_view rest = path.substr(head.size());
  RE2::Options opts;
  // A prefix or suffix that is not a valid pattern makes re.ok() false and the result nullopt,
  // without RE2 logging anything.
  opts.set_log_errors(false);
  RE2 re(fmt::format("{}[0-9]{{8}}(.*){}", s.prefix, s.suffix), opts);
  if (!re.ok()) return std::nullopt;
  std::string captured;
  // PartialMatch is unanchored and (.*) is greedy, so with suffix ".log" the name "app" + eight
  // digits + "12.log" captures "12", which parses to 12.
  if (!RE2::PartialMatch(rest, re, &captured)) return std::nullopt;
  if (captured.empty()) return std::nullopt;
  int64_t index = 0;
  auto [end, ec] = std::from_chars(captured.data(), captured.data() + captured.size(), index);
  if (ec != std::errc() || end != captured.data() + captured.size()) return std::nullopt;
  return index;
}

int64_t ChooseIndex(const RotatingLogSettings& s, int64_t date) {
  const std::string stem = fmt::format("{}/{}{}", s.dir, s.prefix, DateText(date));
  // Splitting at the last '/' moves the leading part of a prefix that contains '/' into the listed
  // directory; a stem starting with '/' lists the root.
  const size_t slash = stem.rfind('/');
  const std::string stem_dir = stem.substr(0, slash);
  const std::string name_prefix = stem.substr(slash + 1);

  auto names = file::ListDir(stem_dir.empty() ? "/" : stem_dir);
  if (!names.ok()) return 0;
  std::string best_path;
  std::string best_name;
  struct stat best {};
  for (const std::string& name : *names) {
    if (name.compare(0, name_prefix.size(), name_prefix) != 0) continue;
    std::string path = fmt::format("{}/{}", stem_dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (best_path.empty() || Later(st.st_mtim, best.st_mtim) ||
        (st.st_mtim.tv_sec == best.st_mtim.tv_sec && st.st_mtim.tv_nsec == best.st_mtim.tv_nsec &&
         name > best_name)) {
      best_path = std::move(path);
      best_name = name;
      best = st;
    }
  }
  if (best_path.empty()) return 0;
  int64_t index = IndexFromName(s, best_path).value_or(0);
  // Only a strictly larger file moves on; a file exactly at the limit is reused.
  if (best.st_size > s.size_bytes) ++index;
  return index;
}

absl::StatusOr<std::unique_ptr<RotatingLog>> RotatingLog::Open(RotatingLogSettings settings, Level level) {
  if (!settings.dir.empty() && settings.dir.back() == '/') settings.dir.pop_back();
  if (settings.dir.empty()) settings.dir.assign(1, '.');

  const int64_t sec = NowSec();
  const int64_t date = detail::LocalDate(sec);
  const int64_t index = ChooseIndex(settings, date);

  if (absl::Status made = file::EnsureDir(settings.dir); !made.ok()) return made;
  const std::string path = LogFileName(settings, date, index);
  int fd = OpenForAppend(settings.dir, path);
  if (fd < 0) return file::ErrnoError("open", path, errno);
  auto log = std::unique_ptr<RotatingLog>(new RotatingLog(std::move(settings), level, date, index, fd));
  log->clock_sec_ = sec;
  return log;
}

RotatingLog::RotatingLog(RotatingLogSettings settings, Level level, int64_t date, int64_t index, int fd)
    : settings_(std::move(settings)),
      level_(static_cast<int>(level)),
      index_(index),
      fd_(fd),
      date_(date),
      writer_(fd) {}

void RotatingLog::Check() {
  std::lock_guard lk(mu_);
  const int64_t n = ++count_;
  const int64_t sec = NowSec();
  // LocalDate runs at most once per second; a new date yields a new CurrentPath, and the existence
  // check below opens that file when it is missing.
  if (sec != clock_sec_) {
    clock_sec_ = sec;
    date_ = detail::LocalDate(sec);
  }
  if (n % 100 == 0) {
    struct stat st {};
    // A failed fstat or a file under the limit leaves everything as it is, and on these calls the
    // existence check is skipped.
    if (::fstat(fd_, &st) != 0 || st.st_size < settings_.size_bytes) return;
    ++index_;
    OpenAndSwitch(CurrentPath());
    return;
  }
  const std::string& path = CurrentPath();
  if (::access(path.c_str(), F_OK) != 0) OpenAndSwitch(path);
}

const std::string& RotatingLog::CurrentPath() {
  if (path_date_ != date_ || path_index_ != index_) {
    path_ = LogFileName(settings_, date_, index_);
    path_date_ = date_;
    path_index_ = index_;
  }
  return path_;
}

void RotatingLog::OpenAndSwitch(const std::string& path) {
  int fd = OpenForAppend(settings_.dir, path);
  if (fd < 0) return;  // keep the current file; the next check tries again
  fd_ = fd;
  writer_.SwitchTo(fd);
}

void RotatingLog::Write(Level level, std::string_view message) {
  char header[detail::kMaxHeader];
  size_t n = detail::FormatHeader(detail::LogClock().Now(), level, header);
  // A newline is added only for a non-empty message that does not already end in one; an empty
  // message gets none.
  const bool newline = !message.empty() && message.back() != '\n';
  writer_.Append(std::string_view(header, n), message, newline);
}

}  // namespace vexolt::log
