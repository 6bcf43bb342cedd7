#pragma once
// File helpers shared by the configuration, the collectors and the readers of /proc.
//
// Errors carry the operation, the path and the system's error text in lower case, for
// example "open /etc/ssh/sshd_config: no such file or directory", because several callers
// print them verbatim in log lines.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/status/status.h>
#include <absl/status/statusor.h>

namespace vexolt::file {

// Creates path and any missing parents with mode 0777 (less the umask). An existing
// directory is no error; an existing non-directory is ("mkdir <path>: not a directory").
// Errors name the whole path asked for.
absl::Status EnsureDir(const std::string& path);

// True when the path can be examined (stat succeeds), or when the failure says that it
// exists. A missing path or a path that cannot be reached for permission gives false.
bool IsExist(const std::string& path);

// The whole file, or the open/read error. Works for /proc files that report size 0.
absl::StatusOr<std::string> ToString(const std::string& path);

// The whole of a regular file of at most max_bytes. Anything else is refused without being
// read (a FIFO or a device never blocks the caller): "read <path>: is a directory",
// "read <path>: not a regular file", "read <path>: larger than <max_bytes> bytes"; open and
// read failures as in ToString.
absl::StatusOr<std::string> ReadRegularFile(const std::string& path, size_t max_bytes);

// Names of the entries of dir without "." and "..", sorted. Error "open <dir>: <reason>"
// (or "read <dir>: <reason>").
absl::StatusOr<std::vector<std::string>> ListDir(const std::string& dir);

// ToString with leading and trailing ASCII white space removed.
absl::StatusOr<std::string> ToTrimString(const std::string& path);

// The system's text for errno value err, starting in lower case ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <text of errno value err>".
std::string ErrnoText(std::string_view op, std::string_view path, int err);

// An error status for errno value err: "<op> <path>: <text>".
absl::Status ErrnoError(std::string_view op, std::string_view path, int err);

// Reads lines from a file descriptor through a 4096-byte buffer.
//
// A line is returned without its line end ("\n" or "\r\n"); a line longer than the
// buffer is joined whole from its pieces. A last line without a line end is returned
// normally, and the end of the input is reported by the following call (and every call
// after it). Read errors are reported as errors, naming the path given at construction;
// reading again after an error retries. With a line limit, a longer line is skipped up to
// its line end and reported as an OutOfRange error; the next call goes on after it.
// Not thread-safe; one reader per thread.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kNoLimit = ~size_t{0};

  // Opens path for reading; the reader owns and closes the descriptor.
  static absl::StatusOr<LineReader> Open(const std::string& path);

  // Reads from fd, which the caller keeps owning. name is used in error texts.
  LineReader(int fd, std::string name, size_t max_line = kNoLimit);

  LineReader(LineReader&& other) noexcept;
  LineReader& operator=(LineReader&& other) noexcept;
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader();

  // Stores the next line in *line and returns true; returns false at the end of the
  // input, or the read error. *line is reused, so a caller looping over a file
  // allocates only for its longest line.
  absl::StatusOr<bool> Next(std::string* line);

 private:
  LineReader(int fd, std::string name, bool owned, size_t max_line);
  void Close();
  // Refills the buffer; returns false at the end of the input.
  absl::StatusOr<bool> Fill();

  int fd_ = -1;
  bool owned_ = false;
  std::string name_;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  size_t max_line_ = kNoLimit;
};

// A file read whole again and again through one descriptor and one buffer, for a /proc file
// sampled every second: each Read reads from offset 0 with pread, so once the buffer has
// grown to the file's size a read costs no open, close or allocation. The descriptor is
// opened by the first Read, and again after a failed read or when the file was removed or
// replaced since the last one. Errors as ToString.
// Not thread-safe.
class RereadFile {
 public:
  explicit RereadFile(std::string path);
  RereadFile(const RereadFile&) = delete;
  RereadFile& operator=(const RereadFile&) = delete;
  ~RereadFile();

  // The whole file as it is now; the view stays valid until the next Read.
  absl::StatusOr<std::string_view> Read();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::string buf_;
};

// The next line (see LineReader::Next), std::nullopt at the end of the input, or the
// read error.
absl::StatusOr<std::optional<std::string>> ReadLine(LineReader& reader);

}  // namespace vexolt::file
