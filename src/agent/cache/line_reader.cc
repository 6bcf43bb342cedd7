/*
 * Splits a descriptor's bytes into lines. Fill refills the buffer with one read and retries when
 * the read is interrupted. Next scans the buffered bytes for a line feed. A line that lies whole
 * in the buffer comes back as a view into it; otherwise its pieces are gathered in joined_ across
 * refills. partial_ and skipping_ carry the state of an unfinished line from one call to the next.
 */
#include "agent/cache/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexolt::cache {

bool LineReader::Fill(int* err) {
  for (;;) {
    ssize_t n = ::read(fd_, buf_, kBufferSize);
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      *err = 0;
      return false;
    }
    if (errno == EINTR) continue;
    *err = errno;
    return false;
  }
}

LineReader::Result LineReader::Next(std::string_view* line, int* err) {
  // joined_ is kept while partial_ is set, so a call after kError goes on with the same line.
  if (!partial_) joined_.clear();
  for (;;) {
    if (pos_ == end_) {
      if (eof_ || !Fill(err)) {
        if (!eof_) return Result::kError;  // a partial line is kept for the retry
        if (skipping_) {
          skipping_ = false;
          return Result::kTooLong;
        }
        if (!partial_) return Result::kEof;
        partial_ = false;
        *line = joined_;
        return Result::kLine;
      }
    }
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    size_t len = nl ? static_cast<size_t>(nl - start) : end_ - pos_;
    pos_ += len + (nl ? 1 : 0);
    if (skipping_) {
      if (nl) {
        skipping_ = false;
        return Result::kTooLong;
      }
      continue;
    }
    if (nl && !partial_) {
      *line = std::string_view(start, len);
      return Result::kLine;
    }
    // With a limit of 5000, two 4096-byte pieces would make 8192. The gathered text is dropped,
    // and the rest up to the line feed is skipped.
    if (joined_.size() + len > max_line_) {
      joined_.clear();
      partial_ = false;
      if (nl) return Result::kTooLong;
      skipping_ = true;
      continue;
    }
    joined_.append(start, len);
    partial_ = true;
    if (nl) {
      partial_ = false;
      *line = joined_;
      return Result::kLine;
    }
  }
}

}  // namespace vexolt::cache
