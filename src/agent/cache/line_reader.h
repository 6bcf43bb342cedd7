#pragma once
// Reads a file descriptor line by line through a 4096-byte buffer. A line longer than the
// buffer is joined from its pieces and handed over whole, up to a length limit.

#include <cstddef>
#include <string>
#include <string_view>

namespace vexolt::cache {

class LineReader {
 public:
  enum class Result {
    kLine,     // *line holds the next line without its line feed
    kTooLong,  // a line above the limit was skipped up to its line feed
    kError,    // the read failed (*err holds errno); reading again retries
    kEof,
  };

  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kDefaultMaxLine = 16 << 20;

  // The reader does not own fd.
  explicit LineReader(int fd, size_t max_line = kDefaultMaxLine) : fd_(fd), max_line_(max_line) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The view stays valid until the next call. A last line without a line feed counts as
  // a line.
  Result Next(std::string_view* line, int* err);

 private:
  // Refills the buffer; false at end of file or on error (*err set, 0 at end of file).
  bool Fill(int* err);

  int fd_;
  size_t max_line_;
  char buf_[kBufferSize];
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string joined_;
  bool partial_ = false;   // joined_ holds the beginning of the current line
  bool skipping_ = false;  // dropping the rest of a line above the limit
};

}  // namespace vexolt::cache
