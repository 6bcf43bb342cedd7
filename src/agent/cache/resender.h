#pragma once
// The resender of one spool directory: once a second it scans the directory (deleting
// expired files), then resends the eligible files from the newest to the oldest in
// batches of 1000 points, paced by random pauses, and deletes each file it delivered
// completely. A directory whose path contains "gray" is resent to the gray group.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/funcs/metric.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/sender.h"
#include "common/clock.h"

namespace vexolt::cache {

// Uniform integer in [0, n); the default is common::RandInt.
using RandFn = std::function<int64_t(int64_t)>;

struct ResendDeps {
  config::ConfigStore& cfg;
  common::Clock& clock;
  grpc::Sender& sender;
  grpc::TransferCounters& counters;
  SpoolState& state;
  RandFn rand;  // empty: common::RandInt
};

class FillPointTimmer {
 public:
  // Points per resent request.
  static constexpr int kBatchPoints = 1000;
  // Consecutive read errors after which a file is given up for the current pass.
  static constexpr int kMaxReadErrors = 3;
  // Longest spool line read back; a longer one is skipped as undecodable.
  static constexpr size_t kMaxLine = size_t{16} << 20;

  // What resending one file came to.
  enum class FileResult {
    kDone,        // every point delivered, the file deleted
    kFailed,      // not delivered (or stopped); the file stays and the pass ends
    kUnreadable,  // reading kept failing; the file stays, the pass goes on with older files
  };

  FillPointTimmer(std::string dir, ResendDeps deps);
  ~FillPointTimmer();
  FillPointTimmer(const FillPointTimmer&) = delete;
  FillPointTimmer& operator=(const FillPointTimmer&) = delete;

  // Starts the task (first pass after 1 second). Returns at once.
  void Start();
  // Stops the task and joins it; pauses end at once, a call in progress runs to its deadline.
  void Stop();

  // One pass over the directory: scan, then resend newest first.
  void RunPass(std::stop_token st);
  // Resends one file.
  FileResult ReadThroughBuff(const std::string& path, std::stop_token st);
  // Up to three attempts; true on the first success.
  bool sendData(funcs::Batch& batch, bool gray, std::stop_token st);
  // Keeps sending until delivered; false when a newer main-spool file became eligible or
  // on stop.
  bool persistentSend(funcs::Batch& batch, bool gray, std::stop_token st);
  // True when the main spool holds an eligible file newer than LatestFileName.
  bool checkLatestFileChange();

  const std::string& dir() const { return dir_; }

 private:
  void Run(std::stop_token st);
  int64_t RandInt(int64_t n) const;
  bool Pause(std::chrono::nanoseconds d, std::stop_token st) { return deps_.clock.SleepFor(d, st); }

  const std::string dir_;
  ResendDeps deps_;
  std::jthread task_;
};

}  // namespace vexolt::cache
