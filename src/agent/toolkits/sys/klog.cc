/*
 * Follows the system log file, keeps kernel lines, converts their syslog header to epoch seconds
 * and matches their message against configured keyword expressions. LogFollower tails the file
 * through inotify: it reads appended bytes by offset, cuts them into lines, and copes with
 * rotation, truncation, and the file or its directory vanishing. CollectKernelLog waits for the
 * keyword configuration, then loads the last processed time from kernel.record. For each line it
 * builds a klogInfo and skips it if older than that time. It then appends a matching keyword name
 * to the kernelLogAlarm and writes the line's time back to the record. The alarm list is guarded
 * by a mutex; Take empties it and returns the pending names.
 */
#include "agent/toolkits/sys/klog.h"
#include "agent/toolkits/sys/regexp_list.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "common/clock.h"
#include "common/file.h"
#include "log/log.h"

namespace vexolt::sys {
namespace {

// Seconds in a day; formatTime accepts a stamp at most this far ahead of now.
constexpr int64_t kDay = 86400;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Two digits at s[0..1] below limit.
std::optional<int> TwoDigits(std::string_view s, int limit) {
  if (s.size() < 2 || !IsDigit(s[0]) || !IsDigit(s[1])) return std::nullopt;
  // The limit is exclusive, so "59" passes a limit of 60 and "60" does not.
  const int v = (s[0] - '0') * 10 + (s[1] - '0');
  if (v >= limit) return std::nullopt;
  return v;
}

bool IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysIn(int year, int month0) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month0 counts from 0, so 1 is February: 29 days in 2024, 28 in 2100, which is divisible by 100
  // but not 400.
  return month0 == 1 && IsLeap(year) ? 29 : kDays[month0];
}

struct Header {
  int month0 = 0, day = 0, hour = 0, min = 0, sec = 0;
};

// "Mon D hh:mm:ss" or "Mon  D hh:mm:ss", the day in one or two digits (1..31).
std::optional<Header> ParseHeader(std::string_view s) {
  Header h;
  // The month must be exactly three letters followed by a blank.
  if (s.size() < 4 || s[3] != ' ') return std::nullopt;
  bool found = false;
  for (int i = 0; i < 12; ++i) {
    if (s.substr(0, 3) == kMonths[i]) {
      h.month0 = i;
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  s.remove_prefix(4);
  // A second blank is the padding of a one-digit day, as in "Jan  2".
  if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  size_t digits = 0;
  while (digits < s.size() && digits < 3 && IsDigit(s[digits])) ++digits;
  // Counting goes up to three digits so that a three-digit day is refused rather than cut to two.
  if (digits == 0 || digits > 2) return std::nullopt;
  for (size_t i = 0; i < digits; ++i) h.day = h.day * 10 + (s[i] - '0');
  if (h.day < 1 || h.day > 31) return std::nullopt;
  s.remove_prefix(digits);
  // The rest must be exactly " hh:mm:ss", nine characters, so any trailing text invalidates the
  // header.
  if (s.size() != 9 || s[0] != ' ' || s[3] != ':' || s[6] != ':') return std::nullopt;
  auto hh = TwoDigits(s.substr(1), 24);
  auto mm = TwoDigits(s.substr(4), 60);
  auto ss = TwoDigits(s.substr(7), 60);
  if (!hh || !mm || !ss) return std::nullopt;
  h.hour = *hh;
  h.min = *mm;
  h.sec = *ss;
  return h;
}

// The header's wall-clock time in the given year, as UTC, then shifted back by the local
// zone's offset at that instant.
std::optional<int64_t> LocalTime(const Header& h, int year) {
  // A day past the month's end in this year, such as 29 Feb 2023, has no time here; formatTime
  // then tries another year.
  if (h.day > DaysIn(year, h.month0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = h.month0;
  tm.tm_mday = h.day;
  tm.tm_hour = h.hour;
  tm.tm_min = h.min;
  tm.tm_sec = h.sec;
  // timegm reads the fields as if they were UTC, and subtracting the local offset gives the actual
  // instant. With tm_gmtoff 28800, "Jan 2 08:00:00" becomes the instant of Jan 2 00:00:00 UTC.
  const time_t as_utc = timegm(&tm);
  std::tm local{};
  if (localtime_r(&as_utc, &local) == nullptr) return std::nullopt;
  return static_cast<int64_t>(as_utc) - static_cast<int64_t>(local.tm_gmtoff);
}

// The kernel's uptime stamp, e.g. "[12345.678901]", anywhere in a field.
const RE2& UptimePattern() {
  // Compiled on first use and never deleted, so the reference stays usable until exit.
  static const RE2* re = new RE2(R"(\[\d+\.\d+\])");
  return *re;
}

// Keyword expressions compiled once each; a bad one is logged once and never matches. Used
// by the follower until exit.
RegexpCache& Keywords() {
  static RegexpCache* cache = new RegexpCache("errorKeywordMatch", "keyword");
  return *cache;
}

}  // namespace

std::optional<int64_t> formatTime(std::string_view month, std::string_view day, std::string_view clock,
                                  std::chrono::system_clock::time_point now) {
  std::string text;
  text.reserve(month.size() + day.size() + clock.size() + 2);
  // Rejoined with single blanks, the pieces take the unpadded form, which ParseHeader accepts.
  text.append(month).append(" ").append(day).append(" ").append(clock);
  const std::optional<Header> h = ParseHeader(text);
  if (!h) return std::nullopt;

  const time_t now_s = std::chrono::system_clock::to_time_t(now);
  std::tm local_now{};
  if (localtime_r(&now_s, &local_now) == nullptr) return std::nullopt;
  // The year of now in local time, the same zone LocalTime converts from.
  const int year = local_now.tm_year + 1900;
  const int64_t latest = static_cast<int64_t>(now_s) + kDay;
  // From next year (a line written just after a new year by a clock slightly ahead) back to
  // four years ago (a 29 February needs a leap year).
  for (int y = year + 1; y >= year - 4; --y) {
    // The first year, counting down, whose time is at most a day ahead wins. With now at noon on 1
    // Jan 2025, "Dec 31 23:59:59" is too far ahead in 2026 and 2025, so 2024 is chosen. "Feb 29"
    // has no time in 2026 or 2025 and lands in 2024.
    const std::optional<int64_t> t = LocalTime(*h, y);
    if (t && *t <= latest) return t;
  }
  // Reached when no year in the six-year range gives a valid time at most a day ahead.
  return std::nullopt;
}

std::optional<klogInfo> analysisKlogString(std::string_view line, std::chrono::system_clock::time_point now) {
  // Every single blank separates two fields; two blanks in a row give an empty field.
  std::vector<std::string_view> f;
  // Splitting "Jan  2 10:00:00 host kernel: msg" gives "Jan", "", "2", "10:00:00", "host",
  // "kernel:", "msg"; the empty field marks the padded day.
  for (size_t pos = 0;;) {
    const size_t blank = line.find(' ', pos);
    f.push_back(line.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos));
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  // With the padded day, k is 1 and the program sits at index 5, which six fields still cover.
  if (f.size() < 6) return std::nullopt;
  const size_t k = f[1].empty() ? 1 : 0;  // a day padded with a blank: "Jan  2"
  std::string_view program = f[k + 4];
  // Everything from the first colon is cut, so "kernel:" counts as "kernel". Lines from any other
  // program are dropped.
  if (const size_t colon = program.find(':'); colon != std::string_view::npos) program = program.substr(0, colon);
  if (program != "kernel") return std::nullopt;
  const std::optional<int64_t> ts = formatTime(f[0], f[k + 1], f[k + 2], now);
  if (!ts) return std::nullopt;
  // A kernel header with no message field at all yields nothing.
  if (f.size() <= k + 5) return std::nullopt;
  // A first message field holding an uptime stamp such as "[12345.678901]" is left out of the
  // message. PartialMatch finds the stamp anywhere in the field, so the whole field goes.
  const size_t start = RE2::PartialMatch(f[k + 5], UptimePattern()) ? k + 6 : k + 5;
  klogInfo info;
  info.timeStamp = *ts;
  info.facility = "kernel";
  // Joining with one blank restores the original spacing, since each doubled blank left an empty
  // field between its neighbours.
  for (size_t i = start; i < f.size(); ++i) {
    if (i > start) info.message += ' ';
    info.message.append(f[i]);
  }
  return info;
}

std::optional<std::string> errorKeywordMatch(std::string_view message, const std::vector<config::KlogConf>& items) {
  // An empty item list is logged on every call and matches nothing.
  if (items.empty()) {
    log::ERRORF("[sys][errorKeywordMatch]klog conf pointer.items = nil!");
    return std::nullopt;
  }
  for (const config::KlogConf& c : items) {
    // Each item's Name is both the expression looked up in the cache and the value returned on a
    // match. A null entry is skipped, items are tried in list order, and the first match wins.
    std::shared_ptr<const RE2> re = Keywords().Get(c.Name);
    if (re && RE2::PartialMatch(message, *re)) return c.Name;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Record file

std::string RecordPath(const std::string& logdir) {
  // An empty log.logdir means the logger's own default directory.
  return (logdir.empty() ? std::string(log::kDefaultDir) : logdir) + "/kernel.record";
}

absl::Status writeDateToFile(const std::string& path, int64_t t) {
  // The file is opened read-write and created if absent, and the decimal text is written starting
  // at offset 0.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0777);
  if (fd < 0) return file::ErrnoError("open", path, errno);
  const std::string text = std::to_string(t);
  size_t done = 0;
  absl::Status st;
  while (done < text.size()) {
    const ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    // EINTR retries the same write. A zero-byte write is reported as EIO so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = file::ErrnoError("write", path, n < 0 ? errno : EIO);
      log::ERRORF("[sys][WriteDataToFile]Write data to file failed,error: {}\n", std::string(st.message()));
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The descriptor is closed on both paths; the status holds the first write error, or OK.
  close(fd);
  return st;
}

absl::Status readOrWriteData(const std::string& path, int option, int64_t& t) {
  // Write mode returns the write's status. Read mode below always returns OK, leaving t at 0 after
  // logging when the file cannot be read, is empty or holds no number.
  if (option == kRecordWrite) return writeDateToFile(path, t);
  if (option != kRecordRead) return absl::InvalidArgumentError("bad option");
  t = 0;
  // The file holds a handful of digits; anything larger is not a record file.
  absl::StatusOr<std::string> text = file::ReadRegularFile(path, 4096);
  if (!text.ok() || text->empty()) {
    log::ERRORF("[sys][readOrWriteData] Read record file failed or empty file,error: {}\n",
                text.ok() ? std::string("read ") + path + ": empty file" : std::string(text.status().message()));
    return absl::OkStatus();
  }
  // The number ends at the first blank if there is one, so "123 x" yields "123".
  const std::string_view digits = std::string_view(*text).substr(0, text->find(' '));
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars must consume every character: "", "12a" and values beyond int64 are all refused.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    log::ERRORF("[sys][readOrWriteData] time string(byte[]) to int64 failed,error: parsing {:?}: invalid syntax\n",
                digits);
    return absl::OkStatus();
  }
  t = v;
  return absl::OkStatus();
}

// ---------------------------------------------------------------------------------------
// Match list

void kernelLogAlarm::Append(std::string name) {
  std::lock_guard lk(mu_);
  // kMaxItems bounds the list between collections. The warning is logged once per overflow, and
  // Take clears the flag so the next overflow warns again.
  if (Items.size() >= kMaxItems) {
    if (!overflowing_) {
      log::WARNF("[sys][CollectKernelLog] {} kernel-log matches wait for a collection; further matches are dropped "
                 "until one runs",
                 Items.size());
      overflowing_ = true;
    }
    return;
  }
  Items.push_back(std::move(name));
}

std::vector<std::string> kernelLogAlarm::Take() {
  std::lock_guard lk(mu_);
  overflowing_ = false;
  // Swaps in an empty list, so the caller receives every pending name and Append starts again from
  // an empty list.
  return std::exchange(Items, {});
}

size_t kernelLogAlarm::Size() const {
  std::lock_guard lk(mu_);
  return Items.size();
}

// ---------------------------------------------------------------------------------------
// Follower

namespace {

// Each poll waits at most this long, so Follow checks for a stop request at least this often while
// idle.
constexpr int kPollMs = 250;
// Set-up failures are retried after this many polls (about 3 s).
constexpr int kRetryPolls = 12;
// Size of one pread; a longer backlog is read by further turns of the loop in ReadAvailable.
constexpr size_t kReadChunk = 64 * 1024;

// Splits at the last slash: "/var/log/messages" gives "/var/log" and "messages", "/messages" gives
// "/" and "messages", and a bare name is taken as in ".".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

// Everything Follow changes as it runs: the inotify descriptor and its two watches, and the open
// file with the device and inode it was opened as. It also holds the read offset and the text of a
// line not yet ended. Only opens and setup_failures are atomic, so those two counters are the only
// fields other threads read while Follow runs.
struct LogFollower::State {
  std::string dir, base;
  int ifd = -1;
  int wd_dir = -1;
  int wd_file = -1;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t offset = 0;
  // Bytes read after the last line end; the next chunk's text up to its line end completes them.
  std::string partial;
  std::atomic<int64_t> opens{0};
  std::atomic<int64_t> setup_failures{0};
  bool logged_setup = false;    // a set-up failure streak was logged
  bool logged_not_file = false;  // the path names something that is not a regular file
  bool logged_read = false;

  ~State() {
    CloseFile();
    if (ifd >= 0) close(ifd);
  }

  // Removes the file watch, closes the file and resets offset to 0 so the next file is read from
  // its start. partial is left alone, so callers flush it first.
  void CloseFile() {
    if (wd_file >= 0 && ifd >= 0) inotify_rm_watch(ifd, wd_file);
    wd_file = -1;
    if (fd >= 0) close(fd);
    fd = -1;
    offset = 0;
  }

  void Deliver(std::string_view line, const LineFn& on_line) { on_line(line); }

  // The rest of a file that will not be read again: a last line without its line end.
  void FlushPartial(const LineFn& on_line) {
    // Nothing pending means nothing to deliver.
    if (partial.empty()) return;
    std::string line = std::move(partial);
    partial.clear();
    Deliver(line, on_line);
  }

  // Reads the open file to its end, delivering complete lines. False when stop came first.
  bool ReadAvailable(std::stop_token& st, const LineFn& on_line, const std::string& path) {
    std::string buf(kReadChunk, '\0');
    while (fd >= 0) {
      if (st.stop_requested()) return false;
      // pread at the stored offset ignores the descriptor's own position, so restarting after a
      // truncation only needs offset set to 0.
      const ssize_t n = pread(fd, buf.data(), buf.size(), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (!logged_read) {
          log::ERRORF("[sys][CollectKernelLog] read {} failed: {}", path, file::ErrnoText(errno));
          logged_read = true;
        }
        // A read error is logged once per streak and ends this pass as if at end of file. The next
        // notification tries again.
        return true;
      }
      logged_read = false;
      // Zero bytes means everything written so far has been read.
      if (n == 0) return true;
      offset += n;
      std::string_view chunk(buf.data(), static_cast<size_t>(n));
      while (!chunk.empty()) {
        const size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          partial.append(chunk);
          // A line that reaches kMaxLine without a line end is delivered in kMaxLine-sized pieces,
          // leaving fewer than kMaxLine bytes pending.
          while (partial.size() >= kMaxLine) {
            std::string piece = partial.substr(0, kMaxLine);
            partial.erase(0, kMaxLine);
            Deliver(piece, on_line);
          }
          break;
        }
        // With nothing pending, the line is delivered straight from the buffer without a copy.
        if (partial.empty()) {
          Deliver(chunk.substr(0, nl), on_line);
        } else {
          partial.append(chunk.substr(0, nl));
          std::string line = std::move(partial);
          partial.clear();
          Deliver(line, on_line);
        }
        chunk.remove_prefix(nl + 1);
      }
    }
    return true;
  }

  // Opens the file now at the path and reads it from its start. False when there is none.
  bool Open(const std::string& path) {
    // O_NONBLOCK keeps a FIFO at the path from blocking the open; the type check below then
    // refuses it.
    const int f = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f < 0) return false;
    struct stat sb {};
    // Anything but a regular file is refused and logged once, until a regular file is opened
    // again.
    if (fstat(f, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      close(f);
      if (!logged_not_file) {
        log::ERRORF("[sys][CollectKernelLog] {} is not a regular file; waiting for the system log to appear there",
                    path);
        logged_not_file = true;
      }
      return false;
    }
    logged_not_file = false;
    fd = f;
    dev = sb.st_dev;
    ino = sb.st_ino;
    offset = 0;
    // The file watch reports writes, attribute changes, and the file being moved or deleted.
    wd_file = inotify_add_watch(ifd, path.c_str(), IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF);
    opens.fetch_add(1);
    log::INFOF("[sys][CollectKernelLog] following {}", path);
    return true;
  }

  // Brings the reading up to date with the path: reads what was appended, switches to a
  // new file at the path (after reading the old one to its end), starts again after a
  // truncation. Idempotent; run on every notification.
  void Check(std::stop_token& st, const LineFn& on_line, const std::string& path) {
    // Each round either returns or makes one change (open, switch after rotation, restart after
    // truncation) and tries again. A rotation takes three rounds: read the old file and close it,
    // open the new one, then read it and return.
    for (int round = 0; round < 4; ++round) {
      if (!ReadAvailable(st, on_line, path)) return;
      struct stat ps {};
      const bool exists = stat(path.c_str(), &ps) == 0;
      if (fd < 0) {
        if (!exists || !Open(path)) return;
        continue;
      }
      if (!exists) return;  // moved away or removed: the old file may still be written to
      if (ps.st_dev != dev || ps.st_ino != ino) {
        log::INFOF("[sys][CollectKernelLog] {} was rotated, reading the new file", path);
        FlushPartial(on_line);
        CloseFile();
        continue;
      }
      struct stat fs {};
      // A size below the read offset means the file was cut short; reading restarts at 0 on the
      // same descriptor.
      if (fstat(fd, &fs) == 0 && fs.st_size < offset) {
        log::INFOF("[sys][CollectKernelLog] {} was truncated, reading it from its start", path);
        FlushPartial(on_line);
        offset = 0;
        continue;
      }
      return;
    }
  }

  // Sets up inotify and the directory watch; false (logged once per streak) when it fails.
  bool SetUp(const std::string& path) {
    if (ifd < 0) {
      // IN_NONBLOCK lets Relevant read until the event queue is empty without blocking.
      ifd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (ifd < 0) {
        setup_failures.fetch_add(1);
        if (!logged_setup) {
          log::ERRORF("[sys][CollectKernelLog] inotify_init failed, retrying: {}", file::ErrnoText(errno));
          logged_setup = true;
        }
        return false;
      }
    }
    if (wd_dir < 0) {
      // Watching the directory reveals the file's name being created, moved in, moved out or
      // removed, including a rotation that puts a new file there.
      wd_dir = inotify_add_watch(ifd, dir.c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF);
      if (wd_dir < 0) {
        setup_failures.fetch_add(1);
        if (!logged_setup) {
          log::ERRORF("[sys][CollectKernelLog] cannot watch the directory of {}, retrying: {}", path,
                      file::ErrnoText(errno));
          logged_setup = true;
        }
        return false;
      }
    }
    // Recovery is logged only when a failure was logged before it.
    if (logged_setup) log::INFOF("[sys][CollectKernelLog] watching the directory of {}", path);
    logged_setup = false;
    return true;
  }

  // Drains the pending events; true when one concerns the followed path.
  bool Relevant() {
    alignas(struct inotify_event) char buf[16 * 1024];
    bool relevant = false;
    for (;;) {
      const ssize_t n = read(ifd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + i);
        // Events vary in length: a fixed header followed by len bytes of name.
        i += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        // Lost events could include any change, so an overflow always triggers a Check.
        if (ev->mask & IN_Q_OVERFLOW) {
          relevant = true;
        } else if (ev->wd == wd_dir) {
          // IN_IGNORED means the kernel has already removed the watch, so only the other two cases
          // call inotify_rm_watch. Either way wd_dir becomes -1 and Follow sets up again.
          if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // The directory itself went away: watch it again once it is back.
            if (!(ev->mask & IN_IGNORED)) inotify_rm_watch(ifd, wd_dir);
            wd_dir = -1;
            relevant = true;
          } else if (ev->len > 0 && base == ev->name) {
            relevant = true;
          }
        } else if (ev->wd == wd_file) {
          // IN_IGNORED means the file watch is gone, so wd_file is cleared; any event on the file
          // makes the pass relevant.
          if (ev->mask & IN_IGNORED) wd_file = -1;
          relevant = true;
        }
      }
    }
    return relevant;
  }
};

LogFollower::LogFollower(std::string path) : path_(std::move(path)), s_(std::make_unique<State>()) {
  // dir and base are fixed here; the directory watch and the name matching in Relevant use them.
  std::tie(s_->dir, s_->base) = SplitPath(path_);
}

LogFollower::~LogFollower() = default;

int64_t LogFollower::Opens() const { return s_->opens.load(); }

int64_t LogFollower::SetUpFailures() const { return s_->setup_failures.load(); }

void LogFollower::Follow(std::stop_token st, const LineFn& on_line) {
  State& s = *s_;
  // Starting at kRetryPolls makes the first pass set up at once.
  int polls_since_try = kRetryPolls;
  bool ready = false;
  while (!st.stop_requested()) {
    // While not ready, SetUp is tried at most once per kRetryPolls polls, about every 3 s.
    if (!ready && polls_since_try >= kRetryPolls) {
      polls_since_try = 0;
      ready = s.SetUp(path_);
      // The file may have appeared (or changed) while nothing watched it.
      if (ready) s.Check(st, on_line, path_);
    }
    // Without an inotify descriptor, a poll on no descriptors serves only as a kPollMs sleep.
    if (s.ifd < 0) {
      pollfd none{};
      (void)poll(&none, 0, kPollMs);
      ++polls_since_try;
      continue;
    }
    pollfd p{s.ifd, POLLIN, 0};
    const int r = poll(&p, 1, kPollMs);
    ++polls_since_try;
    // Check runs only for events about the file, its name or an overflow. A lost directory watch
    // marks the follower not ready, so it sets up again at the next retry.
    if (r > 0 && s.Relevant()) {
      if (s.wd_dir < 0) ready = false;
      s.Check(st, on_line, path_);
    }
  }
}

// ---------------------------------------------------------------------------------------
// The monitor's follower

void CollectKernelLog(const std::string& logdir, const std::string& messages, const config::KlogConfCache& conf,
                      kernelLogAlarm& alarm, common::Clock& clock, std::stop_token st) {
  // A false return from SleepFor ends the collector before it starts; otherwise the configuration
  // is checked every 3 s.
  while (!conf.KlogConfInited()) {
    if (!clock.SleepFor(std::chrono::seconds(3), st)) return;
  }
  log::INFOF("[sys][CollectKernelLog] Klog Config init finished,start to collect!");

  const std::string record = RecordPath(logdir);
  // A missing or bad record leaves last at 0, so every line is processed; read mode logs its own
  // failures, so the status is dropped.
  int64_t last = 0;
  (void)readOrWriteData(record, kRecordRead, last);

  LogFollower follower(messages);
  follower.Follow(st, [&](std::string_view line) {
    // now is read for each line, so formatTime chooses the year against the current time.
    const std::optional<klogInfo> info = analysisKlogString(line, clock.Now());
    if (!info) return;
    // Lines stamped before the last processed time are skipped. Equal times pass, so all lines
    // sharing one second are checked.
    if (info->timeStamp < last) {
      log::DEBUGF("[sys][CollectKernelLog] Ignore this log,{} < {}\n", info->timeStamp, last);
      return;
    }
    // The item list is fetched again for each line.
    const config::KlogConfList items = conf.GetItems();
    if (std::optional<std::string> name = errorKeywordMatch(info->message, *items)) {
      log::DEBUGF("[sys][CollectKernelLog] match success update alarm,{}\n", line);
      alarm.Append(std::move(*name));
    }
    // last and the record advance for every kernel line that passes the time check, matched or
    // not, so after a restart older lines are skipped.
    last = info->timeStamp;
    if (absl::Status s = readOrWriteData(record, kRecordWrite, last); !s.ok()) {
      log::ERRORF("[sys][CollectKernelLog] Save log time failed,error: {}\n", std::string(s.message()));
    }
  });
}

}  // namespace vexolt::sys
