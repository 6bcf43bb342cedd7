#pragma once
// The writer of one rotating log: a bounded queue of formatted lines and one thread that
// appends them to the open file.
//
// Lines are copied into a shared buffer under the queue's lock; the writer thread takes the
// whole buffer at once and writes it with as few write() calls as possible. A file switch
// travels through the same queue as a marker, so every line queued before the switch reaches
// the old file and every line queued after it reaches the new one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>  // std::jthread
#include <utility>
#include <vector>

namespace vexolt::log {

class FileWriter {
 public:
  // Lines that may wait in the queue; Append blocks while this many are queued.
  static constexpr size_t kMaxQueuedLines = 1000;

  // Takes ownership of fd (open for appending) and starts the writer thread.
  explicit FileWriter(int fd);
  // Writes every queued line, closes the file and joins the thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Queues header + message (+ "\n" when newline). Blocks while the queue is full; never
  // drops a line. Any thread.
  void Append(std::string_view header, std::string_view message, bool newline);

  // Lines queued after this call go to fd (ownership passes); the current file is closed once
  // the lines queued before it are written. Never blocks on a full queue. Any thread.
  void SwitchTo(int fd);

  // Waits until every line queued before the call is written, at most timeout. Returns
  // false on time-out. Any thread.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  void Run();
  // Writes data to the current file completely; a write error (a full disk) loses the rest
  // of it. When an earlier write stopped inside a line, that line is ended first, so the
  // torn line stays apart from the lines that follow.
  void WriteAll(const char* data, size_t len);

  std::mutex mu_;
  std::condition_variable has_work_;
  std::condition_variable has_space_;
  std::condition_variable flushed_;
  std::string queued_;                              // guarded by mu_
  size_t queued_lines_ = 0;                         // guarded by mu_
  std::vector<std::pair<size_t, int>> switches_;    // (offset in queued_, new fd); guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  bool writer_idle_ = false;                        // waiting for a first line; guarded by mu_
  bool writer_gathering_ = false;                   // letting a burst gather; guarded by mu_
  bool writing_ = false;                            // a batch is being written; guarded by mu_
  int flushers_ = 0;                                // threads in Flush; guarded by mu_
  int fd_;                                          // writer thread only (after construction)
  bool line_open_ = false;                          // the file ends inside a line; writer thread only
  std::jthread writer_thread_;
};

}  // namespace vexolt::log
