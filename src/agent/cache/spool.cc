/*
 * Implements the disk spool. The writer picks or creates a time-named file and appends JSON lines
 * to it through a buffer whose first error sticks. getFileNameArr scans a directory for the
 * resender, deleting expired files and returning the eligible ones oldest first. Writer and
 * resender meet in SpoolState: storeLocked holds its mu_ from choosing a file through the append,
 * and Seal takes the same lock, so a sealed file is never chosen by Writable. Directory-keyed maps
 * use SpoolDirKey, so different spellings of one directory share seals and notices.
 */
#include "agent/cache/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/file.h"
#include "common/trace.h"
#include "log/log.h"

namespace vexolt::cache {
namespace {

constexpr size_t kWriteBufferSize = 4096;
constexpr std::string_view kProgressSuffix = ".progress";
// Appended after kProgressSuffix for the temporary that WriteProgress renames over the companion,
// giving "<name>.progress.tmp".
constexpr std::string_view kTempSuffix = ".tmp";

// Write buffer with sticky errors: once a write fails, every later write and the final
// flush report that failure, and nothing more reaches the file. Counts the bytes that did
// reach the file.
class BufferedAppender {
 public:
  BufferedAppender(int fd, std::string_view path) : fd_(fd), path_(path) {}

  bool Write(std::string_view s) {
    if (!err_.empty()) return false;
    // While s does not fit the free space, the buffer is topped up to full and flushed, so bytes
    // reach the file in order. For example, with 4000 bytes buffered and a 200-byte s, 96 bytes
    // fill the buffer, it is flushed, and the other 104 are buffered below.
    while (s.size() > kWriteBufferSize - n_) {
      // This is reached only with an empty buffer, so nothing buffered is overtaken when the rest
      // goes straight to the file.
      if (n_ == 0) return WriteAll(s.data(), s.size());  // larger than the buffer
      size_t k = kWriteBufferSize - n_;
      std::memcpy(buf_ + n_, s.data(), k);
      n_ += k;
      s.remove_prefix(k);
      if (!Flush()) return false;
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
    return true;
  }

  bool Flush() {
    if (!err_.empty()) return false;
    if (n_ == 0) return true;
    bool ok = WriteAll(buf_, n_);
    // The buffer counts as empty even after a failed write; err_ then refuses every later write.
    n_ = 0;
    return ok;
  }

  const std::string& error() const { return err_; }
  size_t written() const { return written_; }

 private:
  // Loops over short writes and retries on EINTR. written_ counts only bytes the kernel accepted,
  // so after a failure it marks how far the file got.
  bool WriteAll(const char* p, size_t len) {
    while (len > 0) {
      ssize_t w = ::write(fd_, p, len);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = file::ErrnoText("write", path_, errno);
        return false;
      }
      p += w;
      len -= static_cast<size_t>(w);
      written_ += static_cast<size_t>(w);
    }
    return true;
  }

  int fd_;
  std::string_view path_;
  char buf_[kWriteBufferSize];
  size_t n_ = 0;
  size_t written_ = 0;
  std::string err_;
};

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only ENOENT counts as missing; another stat failure such as permission denied returns false, so
// callers go on and report it.
bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}


// The regular spool files among the entries of dir. Other entries are reported once each
// (with the caller's log prefix); progress companions are the spool's own and pass quietly.
std::vector<SpoolFile> SpoolFiles(const std::string& dir, std::vector<std::string>& names, SpoolState& state,
                                  std::string_view op) {
  std::vector<SpoolFile> files;
  for (auto& name : names) {
    // Companions and their temporaries are skipped before parsing, so they never reach the
    // invalid-name report.
    if (IsProgressName(name)) continue;
    auto t = ParseSpoolName(name);
    if (!t.ok()) {
      if (state.FirstNotice(dir, name)) {
        log::ERRORF("[cache][{}] Invalid file Name: {}, err: {}\n", op, name, std::string(t.status().message()));
      }
      continue;
    }
    struct stat st {};
    const std::string path = dir + "/" + name;
    // lstat does not follow links, so a symlink with a spool name is reported as not regular and
    // never returned.
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone since the listing
    if (!S_ISREG(st.st_mode)) {
      if (state.FirstNotice(dir, name)) {
        log::ERRORF("[cache][{}] {} is not a regular file, left alone\n", op, path);
      }
      continue;
    }
    // The name is moved out of names, so callers must read names before this.
    files.push_back(SpoolFile{*t, std::move(name)});
  }
  return files;
}

// Lines in the file (a last line without line feed counts); -1 when it cannot be read.
int64_t CountLines(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return -1;
  char buf[65536];
  int64_t lines = 0;
  // last starts as a line feed so an empty file counts 0 lines. For example, "a\nb" has one line
  // feed and ends in 'b', giving 2.
  char last = '\n';
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    lines += std::count(buf, buf + n, '\n');
    last = buf[n - 1];
  }
  return last == '\n' ? lines : lines + 1;
}

absl::Status Unlink(const std::string& path) {
  // A file already gone counts as removed, so removing twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return absl::UnavailableError(file::ErrnoText("remove", path, errno));
  return absl::OkStatus();
}

// Removes the progress companions (and their temporaries) whose spool file is gone: a stop
// between the two removals of RemoveSpoolFile leaves one behind, which nothing else would
// ever remove.
void RemoveOrphanProgress(const std::string& dir, const std::vector<std::string>& names) {
  for (const auto& entry : names) {
    if (!IsProgressName(entry)) continue;
    std::string_view name = entry;
    // Strips the optional ".tmp" and then ".progress", both already checked by IsProgressName. For
    // example, "100.progress.tmp" yields "100".
    if (name.ends_with(kTempSuffix)) name.remove_suffix(kTempSuffix.size());
    name.remove_suffix(kProgressSuffix.size());
    // The companion is removed only when its spool file's stat fails with ENOENT.
    if (!IsMissing(dir + "/" + std::string(name))) continue;
    if (Unlink(dir + "/" + entry).ok()) {
      log::INFOF("[cache][getFileNameArr] removed {}/{}, the progress of a spool file that is gone\n", dir, entry);
    }
  }
}

}  // namespace

// Only a non-negative descriptor is closed, so a default Fd or a failed open closes nothing.
Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

absl::Status OpenRegular(const std::string& path, int flags, mode_t mode, Fd& out, struct stat* st) {
  // out.fd stays set when the fstat or type check below fails, so the caller's Fd still closes it.
  out.fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (out.fd < 0) return absl::UnavailableError(file::ErrnoText("open", path, errno));
  struct stat own {};
  if (st == nullptr) st = &own;
  if (::fstat(out.fd, st) != 0 || !S_ISREG(st->st_mode)) {
    return absl::FailedPreconditionError(fmt::format("{} is not a regular file", path));
  }
  return absl::OkStatus();
}

std::string SpoolDirKey(const std::string& dir) {
  // An empty dir means ".". lexically_normal folds "a/./b" and "a//b" into "a/b" but resolves no
  // links.
  std::string key = std::filesystem::path(dir.empty() ? "." : dir).lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

bool SpoolState::Seal(const std::string& dir, int64_t name, int64_t now, int64_t splittime) {
  const std::string key = SpoolDirKey(dir);
  // Taking mu_ waits for an append in progress, since storeLocked holds it for the whole choice
  // and write.
  std::lock_guard lk(mu_);
  auto& sealed = sealed_[key];
  // A sealed file stays sealed whatever the times, so a clock stepping back cannot reopen it.
  if (sealed.count(name) > 0) return true;
  const int64_t age = now - name;
  // Ages 0 to splittime inclusive are refused. For example, with now 1000 and splittime 60, name
  // 950 (age 50) is refused, while 930 (age 70) and 1005 (age -5) are sealed.
  if (age >= 0 && age <= splittime) return false;
  sealed.insert(name);
  return true;
}

void SpoolState::Unseal(const std::string& dir, int64_t name) {
  const std::string key = SpoolDirKey(dir);
  std::lock_guard lk(mu_);
  auto it = sealed_.find(key);
  if (it != sealed_.end()) it->second.erase(name);
}

bool SpoolState::FirstNotice(const std::string& dir, const std::string& entry) {
  std::lock_guard lk(notice_mu_);
  // insert's second is true only when the entry is new for this directory key.
  return noticed_[SpoolDirKey(dir)].insert(entry).second;
}

void SpoolState::KeepNotices(const std::string& dir, const std::vector<std::string>& present) {
  std::lock_guard lk(notice_mu_);
  auto it = noticed_.find(SpoolDirKey(dir));
  if (it == noticed_.end()) return;
  std::set<std::string> keep(present.begin(), present.end());
  // A successful listing never contains "/", so it also clears the listing-failure marker of
  // getFileNameArr.
  std::erase_if(it->second, [&](const std::string& e) { return keep.count(e) == 0; });
}

int64_t SpoolState::Retention(int64_t configured) {
  if (configured > 0) return configured;
  // exchange lets exactly one caller, across threads, see false and log.
  if (!retention_warned_.exchange(true)) {
    log::WARNF("[cache][getFileNameArr] resend.retentiontime {} is not above 0, using {} seconds (one day)\n",
               configured, kDefaultRetention);
  }
  return kDefaultRetention;
}


absl::StatusOr<int64_t> ParseSpoolName(std::string_view name) {
  auto invalid = [&] { return absl::InvalidArgumentError(fmt::format("parsing \"{}\": invalid syntax", name)); };
  std::string_view s = name;
  // One optional '+' is allowed, then a '-' only when there was no '+', so "+5" and "-5" parse but
  // "+-5" does not.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') {
    if (name.front() == '+') return invalid();
    digits.remove_prefix(1);
  }
  // The digit check rejects spaces and other bytes that from_chars would stop at or skip.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  int64_t v = 0;
  // s keeps a '-' but not a '+', which from_chars would not accept.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits beyond int64_t, for example twenty nines, give OutOfRange rather than invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(fmt::format("parsing \"{}\": value out of range", name));
  }
  if (ec != std::errc() || p != s.data() + s.size()) return invalid();
  return v;
}

std::string ProgressName(std::string_view name) { return fmt::format("{}{}", name, kProgressSuffix); }

bool IsProgressName(std::string_view entry) {
  // The rest must parse as a spool name, so "x.progress" is an ordinary invalid entry.
  if (entry.ends_with(kTempSuffix)) entry.remove_suffix(kTempSuffix.size());
  if (!entry.ends_with(kProgressSuffix)) return false;
  entry.remove_suffix(kProgressSuffix.size());
  return ParseSpoolName(entry).ok();
}

int64_t ReadProgress(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + ProgressName(name);
  Fd f;
  // Any failure to open or read counts as no progress, so the file is resent from its first line.
  if (!OpenRegular(path, O_RDONLY, 0, f).ok()) return 0;
  char buf[32];
  ssize_t n = ::read(f.fd, buf, sizeof buf);
  if (n <= 0) return 0;
  int64_t lines = 0;
  auto [p, ec] = std::from_chars(buf, buf + n, lines);
  // Digits must end the data or be followed by a line feed. "12\n" gives 12, while "12x", "-3" or
  // no digits give 0.
  if (ec != std::errc() || p == buf || (p != buf + n && *p != '\n') || lines < 0) return 0;
  return lines;
}

absl::Status WriteProgress(const std::string& dir, const std::string& name, int64_t lines) {
  const std::string path = dir + "/" + ProgressName(name);
  const std::string tmp = path + std::string(kTempSuffix);
  const std::string text = fmt::format("{}\n", lines);
  {
    Fd f;
    if (absl::Status s = OpenRegular(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666, f); !s.ok()) return s;
    if (::write(f.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return absl::UnavailableError(file::ErrnoText("write", tmp, errno));
    }
    if (::fdatasync(f.fd) != 0) return absl::UnavailableError(file::ErrnoText("sync", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return absl::UnavailableError(file::ErrnoText("rename", tmp, errno));
  return absl::OkStatus();
}

absl::Status RemoveSpoolFile(const std::string& dir, const std::string& name) {
  const std::string progress = dir + "/" + ProgressName(name);
  // The spool file goes first: a companion left by a crash in between belongs to no file
  // and is removed when a new file of that name is created.
  absl::Status s = Unlink(dir + "/" + name);
  // If the spool file stays, its companion stays too, keeping its progress for the next try.
  if (!s.ok()) return s;
  (void)Unlink(progress);
  (void)Unlink(progress + std::string(kTempSuffix));
  return absl::OkStatus();
}


std::vector<SpoolFile> getFileNameArr(int64_t now, const std::string& dir, int64_t splittime,
                                      int64_t retentiontime, SpoolState& state) {
  std::vector<SpoolFile> kept;
  // A missing directory is quietly empty; other stat failures fall through to the listing, which
  // reports them.
  if (IsMissing(dir)) return kept;
  auto names = file::ListDir(dir);
  if (!names.ok()) {
    // Reported once until the directory can be listed again ("/" is no entry name).
    if (state.FirstNotice(dir, "/")) {
      log::ERRORF("[cache][getFileNameArr] Find data dir err: {}\n", std::string(names.status().message()));
    }
    return kept;
  }
  // KeepNotices and RemoveOrphanProgress must run before SpoolFiles, which moves spool names out
  // of names.
  state.KeepNotices(dir, *names);
  RemoveOrphanProgress(dir, *names);
  for (auto& f : SpoolFiles(dir, *names, state, "getFileNameArr")) {
    // Take now 10000, splittime 60 and retention 3600. Name 6000 (age 4000) is deleted, 9900 (age
    // 100) is returned, 9950 (age 50) is skipped as the writer's, and 10100 (age -100) is
    // returned.
    const int64_t age = now - f.time;
    if (age > retentiontime) {
      // A file the writer may still append to (retention below splittime) waits until it
      // is sealed.
      if (!state.Seal(dir, f.time, now, splittime)) continue;
      const std::string path = dir + "/" + f.name;
      // The lines of the file minus those recorded as done, never below 0, are counted before
      // removal deletes the companion.
      const int64_t lines = CountLines(path);
      const std::string points = lines < 0 ? std::string("an unknown number of")
                                           : std::to_string(std::max<int64_t>(0, lines - ReadProgress(dir, f.name)));
      absl::Status s = RemoveSpoolFile(dir, f.name);
      if (s.ok()) {
        log::WARNF("[cache][getFileNameArr] expired spool file {} deleted unsent, {} points\n", path, points);
      } else {
        log::ERRORF("[cache][getFileNameArr]  remove file err: {}\n", std::string(s.message()));
      }
      // Unsealed whether or not the removal worked; a file left behind goes through Seal again on
      // the next scan.
      state.Unseal(dir, f.time);
    } else if (age > splittime || age < 0) {
      kept.push_back(std::move(f));
    }
  }
  // Oldest first; future-named files sort last.
  std::sort(kept.begin(), kept.end(), [](const SpoolFile& a, const SpoolFile& b) { return a.time < b.time; });
  return kept;
}

// Reads sealed_ directly, so the caller must hold state_.mu_. With now 1000 and splittime 60, name
// 940 is writable, but 939 and 1001 are not.
bool SpoolWriter::Writable(const std::string& key, int64_t name, int64_t now, int64_t splittime) {
  const int64_t age = now - name;
  if (age < 0 || age > splittime) return false;
  auto it = state_.sealed_.find(key);
  return it == state_.sealed_.end() || it->second.count(name) == 0;
}

absl::StatusOr<std::string> SpoolWriter::getDataFileName(const std::string& dir) {
  const int64_t splittime = cfg_.Get()->Resender.Splittime;
  const int64_t now = clock_.NowUnix();
  const std::string key = SpoolDirKey(dir);
  if (!IsDir(dir)) {
    absl::Status s = file::EnsureDir(dir);
    if (!s.ok()) {
      return absl::UnavailableError(fmt::format("Create directory: {}, err: {}", dir, std::string(s.message())));
    }
  }
  auto names = file::ListDir(dir);
  if (!names.ok()) {
    return absl::UnavailableError(fmt::format("Find data dir err: {}", std::string(names.status().message())));
  }
  std::optional<SpoolFile> best;
  for (auto& f : SpoolFiles(dir, *names, state_, "getDataFileName")) {
    // Among writable regular files the largest time wins, so appends go to the newest.
    if (Writable(key, f.time, now, splittime) && (!best || f.time > best->time)) best = std::move(f);
  }
  if (best) return best->name;

  std::string name = std::to_string(now);
  std::string path = dir + "/" + name;
  // With age 0 only a seal can refuse the name, as when a clock stepped back onto a file being
  // resent.
  if (!Writable(key, now, now, splittime)) {
    return absl::FailedPreconditionError(fmt::format("Create file {} err: a file of that name is being resent", path));
  }
  // O_EXCL fails when any entry of that name exists, for example a directory or symlink the scan
  // passed over, so nothing existing is opened.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    return absl::UnavailableError(fmt::format("Create file {} err: {}", path, file::ErrnoText("open", path, errno)));
  }
  ::close(fd);
  // Progress of an earlier file of the same name (a crash between its two removals) is
  // not this file's.
  const std::string progress = dir + "/" + ProgressName(name);
  (void)Unlink(progress);
  (void)Unlink(progress + std::string(kTempSuffix));
  // Recorded only after creation; storeLocked tries this name first on later appends in either
  // directory.
  state_.storeTimeStamp.store(now);
  return name;
}

absl::StatusOr<int64_t> SpoolWriter::StoreThroughBuff(const std::string& path, const funcs::Batch& batch,
                                                      absl::Status* err) {
  // O_NONBLOCK: a FIFO of a spool file's name must not block the open; it is refused below.
  Fd f;
  struct stat st {};
  if (absl::Status s = OpenRegular(path, O_RDWR | O_APPEND | O_CREAT, 0666, f, &st); !s.ok()) {
    // A non-regular file is reported unchanged; other open errors are wrapped.
    if (absl::IsFailedPrecondition(s)) return s;
    return absl::UnavailableError(fmt::format("failed to open write file: {}", std::string(s.message())));
  }

  BufferedAppender out(f.fd, path);
  size_t start = 0;  // bytes of this append before the first point
  if (st.st_size > 0) {
    char last = '\n';
    // pread does not move the offset, and O_APPEND puts every write at the end anyway.
    if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') {
      out.Write("\n");  // end the torn line of an interrupted write
      // start counts that line feed, so ends are offsets within the bytes this append wrote.
      start = 1;
    }
  }
  std::vector<size_t> ends;  // end of each point's line within this append
  ends.reserve(static_cast<size_t>(batch.size()));
  size_t total = start;
  std::string line;
  for (const auto& point : batch) {
    auto json = funcs::ToJson(point);
    // A point without JSON still takes a line, so lines and points stay one to one.
    line = json.ok() ? *std::move(json) : std::string();
    line.push_back('\n');
    // After a failed write the remaining points are not tried.
    if (!out.Write(line)) break;
    total += line.size();
    ends.push_back(total);
  }
  out.Flush();
  // Counts points whose line end is at or below the bytes that reached the file. With start 1 and
  // lines of 10 and 20 bytes, ends are 11 and 31, so 31 written counts 2, 25 counts 1 and 5 counts
  // 0.
  const int64_t whole = std::upper_bound(ends.begin(), ends.end(), out.written()) - ends.begin();
  if (out.error().empty()) return whole;
  absl::Status failure = absl::UnavailableError(out.error());
  // With no whole point the failure is the result, which lets storeLocked try another file.
  if (whole == 0) return failure;
  if (err != nullptr) *err = failure;
  return whole;
}

int64_t SpoolWriter::startToStore(const std::string& dir, const funcs::Batch& batch,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  trace::Span span("spool.store", "spool");
  if (!deadline) {
    std::lock_guard lk(mu_);
    return storeLocked(dir, batch);
  }
  if (!TryLockUntil(mu_, *deadline)) {
    log::ERRORF("[cache][startToStore] spool of {} busy, {} points lost\n", dir, batch.size());
    return 0;
  }
  // adopt_lock takes over the lock TryLockUntil acquired, so it is released on return.
  std::lock_guard held(mu_, std::adopt_lock);
  return storeLocked(dir, batch);
}

int64_t SpoolWriter::storeLocked(const std::string& dir, const funcs::Batch& batch) {
  // An empty batch touches no file and neither ends nor extends a failure streak.
  if (batch.empty()) return 0;
  const int64_t splittime = cfg_.Get()->Resender.Splittime;
  const std::string key = SpoolDirKey(dir);
  // Held while the file is chosen and written, so a resender cannot seal it in between.
  std::lock_guard sealed(state_.mu_);
  const int64_t now = clock_.NowUnix();
  const int64_t ts = state_.storeTimeStamp.load();

  absl::Status partial;
  absl::StatusOr<int64_t> written = absl::UnknownError("no file");
  std::string tried;
  // The last created file is tried first, in this directory too; ts 0 means none was created yet.
  if (ts != 0 && Writable(key, ts, now, splittime)) {
    // The file time is shared by both spools, so this directory may not exist yet.
    if (IsDir(dir) || file::EnsureDir(dir).ok()) {
      tried = std::to_string(ts);
      written = StoreThroughBuff(dir + "/" + tried, batch, &partial);
    }
  }
  if (!written.ok()) {
    auto name = getDataFileName(dir);
    if (!name.ok()) {
      Failed(dir, batch.size(), name.status());
      return 0;
    }
    // A name already tried is not tried twice, so written keeps its first failure.
    if (*name != tried) written = StoreThroughBuff(dir + "/" + *name, batch, &partial);
  }
  if (!written.ok()) {
    Failed(dir, batch.size(), written.status());
    return 0;
  }
  // Some points were written before a failure. The rest count as lost (100 points with 60 whole
  // lose 40), and the streak does not end.
  if (!partial.ok()) {
    Failed(dir, batch.size() - *written, partial);
  } else {
    Succeeded(dir);
  }
  return *written;
}

// streaks_ needs mu_, which startToStore holds around every call.
void SpoolWriter::Failed(const std::string& dir, int64_t lost, const absl::Status& why) {
  Streak& s = streaks_[dir];
  // The post-increment makes only a streak's first failure log and keep its error; every failure
  // still adds its lost points.
  if (s.failures++ == 0) {
    s.first_error = std::string(why.message());
    log::ERRORF("[cache][startToStore] spool write to {} failed, {} points lost: {}; "
                "further failures are counted until a write succeeds\n",
                dir, lost, s.first_error);
  }
  s.lost += lost;
}

void SpoolWriter::Succeeded(const std::string& dir) {
  auto it = streaks_.find(dir);
  // A directory without a streak logs nothing; erasing it means the next failure is logged again.
  if (it == streaks_.end()) return;
  // Repeats the first error: when the log shares the full disk, the line that reported it
  // was usually lost with the spool's writes.
  log::INFOF("[cache][startToStore] spool write to {} works again after {} failed writes, {} points lost "
             "(first error: {})\n",
             dir, it->second.failures, it->second.lost, it->second.first_error);
  streaks_.erase(it);
}

}  // namespace vexolt::cache
