#include "log/file_writer.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>

namespace vexolt::log {

namespace {
// A batch buffer that grew past this is given back after use.
constexpr size_t kKeepBufferBytes = size_t{1} << 20;
constexpr size_t kInitialBufferBytes = size_t{64} << 10;
// After waking up the writer lets a burst gather for up to this long (or until this many
// lines are queued), so that a busy logger costs one write() per many lines.
// Gathering only pays while lines keep coming: an idle logger (the once-a-second ticker)
// writes at once instead of paying a second wake-up for every line.
constexpr std::chrono::microseconds kGatherTime{500};
constexpr size_t kGatherLines = 256;
constexpr std::chrono::milliseconds kBusyWindow{2};
}  // namespace

FileWriter::FileWriter(int fd) : fd_(fd) {
  queued_.reserve(kInitialBufferBytes);
  writer_thread_ = std::jthread([this] {
    pthread_setname_np(pthread_self(), "log-writer");
    Run();
  });
}

FileWriter::~FileWriter() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  has_work_.notify_one();
  writer_thread_.join();
}

void FileWriter::Append(std::string_view header, std::string_view message, bool newline) {
  std::unique_lock lk(mu_);
  if (queued_lines_ >= kMaxQueuedLines) {
    has_space_.wait(lk, [this] { return queued_lines_ < kMaxQueuedLines; });
  }
  queued_.append(header);
  queued_.append(message);
  if (newline) queued_.push_back('\n');
  ++queued_lines_;
  if (writer_idle_ || (writer_gathering_ && queued_lines_ == kGatherLines)) {
    writer_idle_ = false;
    writer_gathering_ = false;
    lk.unlock();
    has_work_.notify_one();
  }
}

void FileWriter::SwitchTo(int fd) {
  std::unique_lock lk(mu_);
  switches_.emplace_back(queued_.size(), fd);
  if (writer_idle_ || writer_gathering_) {
    writer_idle_ = false;
    writer_gathering_ = false;
    lk.unlock();
    has_work_.notify_one();
  }
}

bool FileWriter::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  ++flushers_;
  if (writer_gathering_) {
    writer_gathering_ = false;
    has_work_.notify_one();
  }
  const bool done = flushed_.wait_for(lk, timeout, [this] { return queued_.empty() && switches_.empty() && !writing_; });
  --flushers_;
  return done;
}

void FileWriter::Run() {
  std::string batch;
  batch.reserve(kInitialBufferBytes);
  std::vector<std::pair<size_t, int>> switches;
  std::chrono::steady_clock::time_point last_write_end{};
  std::unique_lock lk(mu_);
  for (;;) {
    while (queued_.empty() && switches_.empty() && !stopping_) {
      writer_idle_ = true;
      has_work_.wait(lk);
    }
    writer_idle_ = false;
    if (queued_.empty() && switches_.empty()) break;  // stopping, nothing left
    if (!stopping_ && flushers_ == 0 && switches_.empty() && queued_lines_ < kGatherLines &&
        std::chrono::steady_clock::now() - last_write_end < kBusyWindow) {
      writer_gathering_ = true;
      has_work_.wait_for(lk, kGatherTime, [this] {
        return stopping_ || flushers_ > 0 || !switches_.empty() || queued_lines_ >= kGatherLines;
      });
      writer_gathering_ = false;
    }
    batch.swap(queued_);
    switches.swap(switches_);
    const bool was_full = queued_lines_ >= kMaxQueuedLines;
    queued_lines_ = 0;
    writing_ = true;
    lk.unlock();
    if (was_full) has_space_.notify_all();

    size_t pos = 0;
    for (const auto& [offset, fd] : switches) {
      WriteAll(batch.data() + pos, offset - pos);
      if (fd_ >= 0) ::close(fd_);
      fd_ = fd;
      line_open_ = false;
      pos = offset;
    }
    WriteAll(batch.data() + pos, batch.size() - pos);
    switches.clear();
    last_write_end = std::chrono::steady_clock::now();
    if (batch.capacity() > kKeepBufferBytes) {
      std::string().swap(batch);
      batch.reserve(kInitialBufferBytes);
    } else {
      batch.clear();
    }
    lk.lock();
    writing_ = false;
    if (flushers_ > 0) flushed_.notify_all();
  }
  lk.unlock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileWriter::WriteAll(const char* data, size_t len) {
  auto write_all = [this](const char* p, size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return false;  // the rest is lost; logging goes on
      }
      if (w > 0) line_open_ = p[w - 1] != '\n';
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  if (len == 0) return;
  if (line_open_ && !write_all("\n", 1)) return;
  write_all(data, len);
}

}  // namespace vexolt::log
