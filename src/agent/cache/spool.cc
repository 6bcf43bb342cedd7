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

#include "log/log.h"

namespace vexolt::cache {
namespace {

constexpr size_t kWriteBufferSize = 4096;

// Write buffer with sticky errors: once a write fails, every later write and the final
// flush report that failure, and nothing more reaches the file.
class BufferedAppender {
 public:
  BufferedAppender(int fd, std::string_view path) : fd_(fd), path_(path) {}

  bool Write(std::string_view s) {
    if (!err_.empty()) return false;
    while (s.size() > kWriteBufferSize - n_) {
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
    n_ = 0;
    return ok;
  }

  const std::string& error() const { return err_; }

 private:
  bool WriteAll(const char* p, size_t len) {
    while (len > 0) {
      ssize_t w = ::write(fd_, p, len);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = ErrnoText("write", path_, errno);
        return false;
      }
      p += w;
      len -= static_cast<size_t>(w);
    }
    return true;
  }

  int fd_;
  std::string_view path_;
  char buf_[kWriteBufferSize];
  size_t n_ = 0;
  std::string err_;
};

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Creates dir with its parents (0777 before the umask).
bool MakeDirs(const std::string& dir, std::string* err) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *err = fmt::format("mkdir {}: {}", dir, ec.message());
    return false;
  }
  return true;
}

}  // namespace

bool TryLockUntil(std::mutex& mu, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (mu.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message());
}

absl::StatusOr<int64_t> ParseSpoolName(std::string_view name) {
  auto invalid = [&] { return absl::InvalidArgumentError(fmt::format("parsing \"{}\": invalid syntax", name)); };
  std::string_view s = name;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') {
    if (name.front() == '+') return invalid();
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return absl::OutOfRangeError(fmt::format("parsing \"{}\": value out of range", name));
  }
  if (ec != std::errc() || p != s.data() + s.size()) return invalid();
  return v;
}

absl::StatusOr<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return absl::UnavailableError(ErrnoText("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return absl::UnavailableError(ErrnoText("readdirent", dir, err));
  return names;
}

std::vector<SpoolFile> getFileNameArr(int64_t now, const std::string& dir, int64_t splittime,
                                      int64_t retentiontime) {
  std::vector<SpoolFile> kept;
  if (IsMissing(dir)) return kept;
  auto names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getFileNameArr] Find data dir err: {}\n", std::string(names.status().message()));
    return kept;
  }
  for (auto& name : *names) {
    auto t = ParseSpoolName(name);
    if (!t.ok()) {
      log::ERRORF("[cache][getFileNameArr] Invalid file Name: {}, err: {}\n", name, std::string(t.status().message()));
      continue;
    }
    int64_t age = now - *t;
    if (age > retentiontime) {
      std::error_code ec;
      std::string path = dir + "/" + name;
      std::filesystem::remove(path, ec);
      if (ec) log::ERRORF("[cache][getFileNameArr]  remove file err: {}\n", fmt::format("remove {}: {}", path, ec.message()));
    } else if (age > splittime) {
      kept.push_back(SpoolFile{*t, std::move(name)});
    }
  }
  std::sort(kept.begin(), kept.end(), [](const SpoolFile& a, const SpoolFile& b) { return a.time < b.time; });
  return kept;
}

std::optional<std::string> SpoolWriter::getDataFileName(const std::string& dir) {
  const int64_t splittime = cfg_.Get()->Resender.Splittime;
  const int64_t now = clock_.NowUnix();
  if (!IsDir(dir)) {
    std::string err;
    if (!MakeDirs(dir, &err)) {
      log::ERRORF("[cache][getDataFileName] Create directory: {}, err: {}\n", dir, err);
      return std::nullopt;
    }
  }
  auto names = ListDir(dir);
  if (!names.ok()) {
    log::ERRORF("[cache][getDataFileName] Find data dir err: {}\n", std::string(names.status().message()));
    return std::nullopt;
  }
  std::optional<int64_t> newest;
  std::string newest_name;
  for (const auto& name : *names) {
    auto t = ParseSpoolName(name);
    if (!t.ok()) {
      log::ERRORF("[cache][getDataFileName] Invalid file Name: {}, err: {}\n", name, std::string(t.status().message()));
      continue;
    }
    if (!newest || *t > *newest) {
      newest = *t;
      newest_name = name;
    }
  }
  if (newest && now - *newest <= splittime) return newest_name;

  std::string name = std::to_string(now);
  std::string path = dir + "/" + name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][getDataFileName] Create file {} err: {}\n", path, ErrnoText("open", path, errno));
    return std::nullopt;
  }
  ::close(fd);
  state_.storeTimeStamp.store(now);
  return name;
}

bool SpoolWriter::StoreThroughBuff(const std::string& path, const funcs::Batch& batch) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    log::ERRORF("[cache][storeThroughBuff] failed to open write file: {}\n", ErrnoText("open", path, errno));
    return false;
  }
  BufferedAppender out(fd, path);
  bool ok = true;
  for (const auto& point : batch) {
    auto json = funcs::ToJson(point);
    std::string line = json.ok() ? *std::move(json) : std::string();
    line.push_back('\n');
    if (!out.Write(line)) {
      ok = false;
      log::ERRORF("[cache][storeThroughBuff] Write data: {} error: {}\n", point.ShortDebugString(), out.error());
    }
  }
  if (ok && !out.Flush()) {
    ok = false;
    log::ERRORF("[cache][storeThroughBuff] Flush data error: {}\n", out.error());
  }
  ::close(fd);
  return ok;
}

int64_t SpoolWriter::startToStore(const std::string& dir, const funcs::Batch& batch,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) {
    std::lock_guard lk(mu_);
    return storeLocked(dir, batch);
  }
  if (!TryLockUntil(mu_, *deadline)) {
    log::ERRORF("[cache][startToStore] spool of {} busy, {} points lost\n", dir, batch.size());
    return 0;
  }
  std::lock_guard held(mu_, std::adopt_lock);
  return storeLocked(dir, batch);
}

int64_t SpoolWriter::storeLocked(const std::string& dir, const funcs::Batch& batch) {
  const int64_t splittime = cfg_.Get()->Resender.Splittime;
  const int64_t ts = state_.storeTimeStamp.load();
  std::optional<std::string> name;
  if (ts != 0 && clock_.NowUnix() - ts <= splittime) {
    name = std::to_string(ts);
    // The file time is shared by both spools, so this directory may not exist yet.
    if (!IsDir(dir)) {
      std::string err;
      if (!MakeDirs(dir, &err)) {
        log::ERRORF("[cache][startToStore] Create directory: {}, err: {}\n", dir, err);
      }
    }
  } else {
    name = getDataFileName(dir);
    if (!name && ts != 0) name = std::to_string(ts);
  }
  if (!name) {
    // No file could be had at all; writing to a file named 0 would only see it expire.
    log::ERRORF("[cache][startToStore] no spool file in {}, {} points lost\n", dir, batch.size());
    return 0;
  }
  return StoreThroughBuff(dir + "/" + *name, batch) ? batch.size() : 0;
}

}  // namespace vexolt::cache
