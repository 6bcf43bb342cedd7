/*
 * Implements the file helpers on POSIX calls, mapping each errno to an absl::Status through
 * ErrnoError. ToString and ReadRegularFile drain their descriptor through ReadAndClose, which
 * enforces an optional byte cap and closes the descriptor on every path. RereadFile keeps one
 * descriptor and a growing buffer across calls. LineReader's Next consumes a fixed buffer that
 * Fill refills.
 */
#include "common/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include <absl/strings/ascii.h>
#include <fmt/format.h>

namespace vexolt::file {

std::string ErrnoText(int err) {
  char buf[128];
  // GNU strerror_r returns a pointer to the text (not necessarily into buf).
  std::string text = strerror_r(err, buf, sizeof(buf));
  // Only the first byte is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  msg.append(" ").append(path).append(": ").append(ErrnoText(err));
  return msg;
}

absl::Status ErrnoError(std::string_view op, std::string_view path, int err) {
  return absl::Status(absl::ErrnoToStatusCode(err), ErrnoText(op, path, err));
}

absl::Status EnsureDir(const std::string& path) {
  if (path.empty()) return ErrnoError("mkdir", path, ENOENT);
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return absl::OkStatus();
    return ErrnoError("mkdir", path, ENOTDIR);
  }
  // Create every component in turn; components that exist already are fine.
  size_t pos = 0;
  // Each pass takes the prefix up to the next slash, searched from pos + 1 so that a leading slash
  // is skipped; the last pass, with pos at npos, takes the whole path. For "a/b/c" the prefixes
  // are "a", "a/b" and "a/b/c".
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (mkdir(part.c_str(), 0777) != 0) {
      int err = errno;
      // EEXIST is accepted only for a directory; for "file/sub" the prefix "file" exists as a
      // regular file, so the error becomes ENOTDIR.
      if (err == EEXIST) {
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        err = ENOTDIR;  // a file stands where a directory is needed
      }
      return ErrnoError("mkdir", path, err);
    }
  }
  return absl::OkStatus();
}

bool IsExist(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return true;
  // stat failed; ENOENT, EACCES, ENOTDIR and the like give false.
  return errno == EEXIST || errno == ENOTEMPTY;
}

namespace {

// Reads fd to its end and closes it. More than max_bytes fails with too_large().
template <typename TooLarge>
absl::StatusOr<std::string> ReadAndClose(int fd, const std::string& path, size_t max_bytes, std::string out,
                                         TooLarge too_large) {
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    // The cap is checked before appending, so exactly max_bytes bytes are accepted and one more
    // byte fails; out arrives by value so the caller can reserve it first.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      close(fd);
      return too_large();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

}  // namespace

RereadFile::RereadFile(std::string path) : path_(std::move(path)) {}

RereadFile::~RereadFile() {
  if (fd_ >= 0) close(fd_);
}

absl::StatusOr<std::string_view> RereadFile::Read() {
  // A file removed or replaced since the last read is opened again by its name.
  struct stat st;
  // An st_nlink of 0 means the open file was unlinked, as a rename over the name does to the old
  // file; the stale descriptor is dropped so the name is opened again.
  if (fd_ >= 0 && (fstat(fd_, &st) != 0 || st.st_nlink == 0)) {
    close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return ErrnoError("open", path_, errno);
  }
  if (buf_.empty()) buf_.resize(4096);
  size_t got = 0;
  for (;;) {
    // The buffer doubles whenever the last read filled it, so the end of file is always seen with
    // room left. A 10003-byte file grows it from 4096 to 8192 to 16384, and it never shrinks.
    if (got == buf_.size()) buf_.resize(buf_.size() * 2);
    // pread at offset got ignores the file position, so every call reads from the start.
    const ssize_t n = pread(fd_, buf_.data() + got, buf_.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd_);
      fd_ = -1;
      return ErrnoError("read", path_, err);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string_view(buf_.data(), got);
}

absl::StatusOr<std::string> ToString(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  // The limit is npos, so in practice the too-large callback is never reached.
  return ReadAndClose(fd, path, std::string::npos, std::string(), [] { return absl::StatusOr<std::string>(""); });
}

absl::StatusOr<std::string> ReadRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return ErrnoError("stat", path, err);
  }
  const auto refuse = [&](std::string why) {
    close(fd);
    return absl::FailedPreconditionError(fmt::format("read {}: {}", path, why));
  };
  // A directory gets an errno error (EISDIR); the other refusals get FailedPrecondition.
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return ErrnoError("read", path, EISDIR);
  }
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  // The size is checked from st_size before any read, so an 11-byte file with max_bytes 10 is
  // refused here.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return refuse(fmt::format("larger than {} bytes", max_bytes));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  // The file may grow while it is read.
  return ReadAndClose(fd, path, max_bytes, std::move(out), [&]() -> absl::StatusOr<std::string> {
    return absl::FailedPreconditionError(fmt::format("read {}: larger than {} bytes", path, max_bytes));
  });
}

absl::StatusOr<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return ErrnoError("open", dir, errno);
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; errno is cleared first, and only a
    // nonzero errno marks the error.
    errno = 0;
    struct dirent* e = readdir(d);
    if (e == nullptr) {
      int err = errno;
      closedir(d);
      if (err != 0) return ErrnoError("read", dir, err);
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

absl::StatusOr<std::string> ToTrimString(const std::string& path) {
  auto s = ToString(path);
  if (!s.ok()) return s.status();
  return std::string(absl::StripAsciiWhitespace(*s));
}

// --- LineReader --------------------------------------------------------------------

absl::StatusOr<LineReader> LineReader::Open(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  return LineReader(fd, path, true, kNoLimit);
}

LineReader::LineReader(int fd, std::string name, size_t max_line)
    : LineReader(fd, std::move(name), false, max_line) {}

LineReader::LineReader(int fd, std::string name, bool owned, size_t max_line)
    : fd_(fd), owned_(owned), name_(std::move(name)), buf_(new char[kBufferSize]), max_line_(max_line) {}

// The moved-from reader is left with fd -1 and not owning, so its destructor closes nothing.
LineReader::LineReader(LineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      owned_(std::exchange(other.owned_, false)),
      name_(std::move(other.name_)),
      buf_(std::move(other.buf_)),
      begin_(other.begin_),
      end_(other.end_),
      eof_(other.eof_),
      max_line_(other.max_line_) {}

LineReader& LineReader::operator=(LineReader&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    owned_ = std::exchange(other.owned_, false);
    name_ = std::move(other.name_);
    buf_ = std::move(other.buf_);
    begin_ = other.begin_;
    end_ = other.end_;
    eof_ = other.eof_;
    max_line_ = other.max_line_;
  }
  return *this;
}

LineReader::~LineReader() { Close(); }

void LineReader::Close() {
  if (owned_ && fd_ >= 0) close(fd_);
  fd_ = -1;
  owned_ = false;
}

absl::StatusOr<bool> LineReader::Fill() {
  // End of file is sticky: once read has returned 0, no further read is made.
  if (eof_) return false;
  if (fd_ < 0 || !buf_) return ErrnoError("read", name_, EBADF);
  for (;;) {
    ssize_t n = read(fd_, buf_.get(), kBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", name_, errno);
    }
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    if (n == 0) eof_ = true;
    return n > 0;
  }
}

absl::StatusOr<bool> LineReader::Next(std::string* line) {
  line->clear();
  bool have_data = false;
  bool too_long = false;
  bool ended = false;  // the line ended with a line feed
  for (;;) {
    if (begin_ == end_) {
      auto more = Fill();
      if (!more.ok()) return more.status();
      if (!*more) break;  // a last line without a line end, or the end
    }
    have_data = true;
    const char* start = buf_.get() + begin_;
    const size_t avail = end_ - begin_;
    const void* nl = std::memchr(start, '\n', avail);
    // len is the byte count before the line feed, or the whole remaining buffer when there is none
    // and the line continues in the next fill.
    const size_t len = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - start) : avail;
    // Once the running length passes max_line, the text is dropped but its bytes are still
    // consumed up to the line feed, so the next call starts after it. A line of exactly max_line
    // bytes is kept.
    if (!too_long && line->size() + len > max_line_) {
      too_long = true;
      line->clear();
    }
    if (!too_long) line->append(start, len);
    begin_ += nl != nullptr ? len + 1 : len;
    if (nl != nullptr) {
      ended = true;
      break;
    }
  }
  // A too-long last line without a line feed also ends here with the error; the following call
  // reports the end.
  if (too_long) {
    line->clear();
    return absl::OutOfRangeError(fmt::format("{}: line longer than {} bytes", name_, max_line_));
  }
  // The \r is stripped only after the line is joined, so a \r ending one fill and a \n starting
  // the next still form a line end. A \r not followed by a \n stays.
  if (ended && !line->empty() && line->back() == '\r') line->pop_back();
  // have_data is false only when the input ended before any byte of a new line.
  return have_data;
}

absl::StatusOr<std::optional<std::string>> ReadLine(LineReader& reader) {
  std::string line;
  auto got = reader.Next(&line);
  if (!got.ok()) return got.status();
  if (!*got) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

}  // namespace vexolt::file
