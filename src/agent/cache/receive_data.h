#pragma once
// Packaging of collected points: a consumer task moves points from the receive queue into
// the current batch and sends the batch once it holds package.size points; a timer task
// sends whatever the batch holds every package.frequency seconds. A send tries the normal
// transfer group (and the gray group when transfer.gray is set) up to three times each and
// spools a batch that could not be delivered. Ten sends in a row without any successful
// attempt pause the channel (30, 60, 120, then 300 seconds); while paused, batches go
// straight to the spool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "agent/cache/receive_queue.h"
#include "agent/cache/resender.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/funcs/metric.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/sender.h"
#include "common/clock.h"
#include "common/periodic_task.h"

namespace vexolt::cache {

// Send statistics of the current evaluation window (reset every ten sends).
struct SendCounters {
  std::atomic<int64_t> ReqCount{0};
  std::atomic<int64_t> SuccessCount{0};
  std::atomic<int64_t> FailedCount{0};
  std::atomic<int64_t> SuccessCountGray{0};
  std::atomic<int64_t> FailedCountGray{0};
};

// Pause state of both channels, Unix seconds and seconds.
struct PauseState {
  int64_t StartSleepTime = 0;
  int64_t SleepTime = 0;
  int64_t StartSleepTimeGray = 0;
  int64_t SleepTimeGray = 0;
};

struct ReceiveDeps {
  config::ConfigStore& cfg;
  common::Clock& clock;
  grpc::Sender& sender;
  grpc::TransferCounters& transfer_counters;
  SpoolWriter& spool;
  RandFn rand;  // empty: common::RandInt
};

// What shutdown spooling did.
struct ShutdownSpool {
  bool batch_taken = false;  // false: a send held the batch past the budget
  int64_t points = 0;        // points found (batch and queue)
  int64_t spooled = 0;       // points written to the normal spool
  int64_t spooled_gray = 0;  // points written to the gray spool
};

class ReceiveData {
 public:
  ReceiveData(ReceiveDeps deps, int queuelen);
  ~ReceiveData();
  ReceiveData(const ReceiveData&) = delete;
  ReceiveData& operator=(const ReceiveData&) = delete;

  // The queue the collector groups put their points into.
  ReceiveQueue& receiveQueue() { return queue_; }

  // Starts the consumer task; limit is the queue length below which taken points are kept.
  void StoreMetricValue(int limit);
  // Starts the timer task with a period of frequency seconds (at least 1).
  void PackageDataTimer(int frequency);
  // Stops both tasks and joins them. A send in progress ends after its current call and no
  // further attempt starts; a batch whose send was cut short stays in place for
  // SpoolOnShutdown.
  void Stop();

  // Appends a point to the batch.
  void appendData(funcs::MetricValue&& point);
  // Sends the current batch and empties it.
  void sendData();

  // At process end: stops the tasks, cuts short the upload calls in progress (the sender's
  // CancelCalls) and, when resend.enabled is true, appends every point not confirmed
  // delivered to the spool: the current batch (also one whose call was cut short; it may
  // arrive twice), the points the consumer had taken and those still queued; to the normal
  // spool, and to the gray spool when transfer.gray is set, each channel only what it still
  // owes. Never starts a network call. Returns within about the budget plus the disk writes.
  ShutdownSpool SpoolOnShutdown(std::chrono::milliseconds budget);

  const SendCounters& counters() const { return counters_; }
  PauseState pauseState();
  size_t batchSizeForTest();

 private:
  void consume(int limit, std::stop_token st);
  // Under mu_. Returns false when stop cut the send short (the batch then stays).
  bool sendLocked(std::stop_token st);
  // Three attempts on one channel; false when all failed. *stopped is set on stop.
  bool attempts(bool gray, std::stop_token st, bool* stopped);
  void startToStore(const std::string& dir);
  int64_t RandInt(int64_t n) const;

  ReceiveDeps deps_;
  ReceiveQueue queue_;
  SendCounters counters_;
  std::stop_source stop_;

  std::mutex mu_;        // the queue lock: the batch, the pause state, every send
  funcs::Batch items_;
  PauseState pause_;
  bool closed_ = false;       // shutdown took the batch; no more sends
  bool normal_owed_ = true;   // the batch still owes the normal channel (after a cut send)
  bool gray_owed_ = true;     // ... and the gray channel

  std::jthread consumer_;
  std::unique_ptr<common::PeriodicTask> timer_;
};

}  // namespace vexolt::cache
