#pragma once
// The resender of one spool directory: once a second it scans the directory (deleting
// expired files), then resends the eligible files from the newest to the oldest in
// batches of at most 1000 points that also stay under the upstream's message limit, paced
// by random pauses, and deletes each file it delivered completely. The group (main or
// gray) is the one whose spool directory the resender owns.
//
// Progress: after every delivered batch the number of lines done is recorded beside the
// file (see spool.h), so a file that fails part-way, or an agent that stops, never sends a
// delivered batch again; only the batch in flight at a crash may arrive twice.

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/cache/retry.h"
#include "agent/cache/spool.h"
#include "agent/config/config.h"
#include "agent/funcs/metric.h"
#include "agent/grpc/counters.h"
#include "agent/grpc/sender.h"
#include "common/clock.h"
#include "common/periodic_task.h"

namespace vexolt::cache {

struct ResendDeps {
  config::ConfigStore& cfg;
  common::Clock& clock;
  grpc::Sender& sender;
  grpc::TransferCounters& counters;
  SpoolState& state;
  RandFn rand;  // empty: common::RandInt
};

// The transfer group a spool directory belongs to.
enum class SpoolGroup { kMain, kGray };

class FillPointTimmer {
 public:
  // Points per resent request.
  static constexpr int kBatchPoints = 1000;
  // Largest request the upstream takes (gRPC's default receive limit of 4 MiB), less room
  // for the request's own fields; batches are cut to stay within it.
  static constexpr size_t kMaxRequestBytes = (size_t{4} << 20) - (size_t{64} << 10);
  // Consecutive read errors after which a file is given up for the current pass.
  static constexpr int kMaxReadErrors = 3;
  // Longest spool line read back; a longer one is skipped as undecodable.
  static constexpr size_t kMaxLine = size_t{16} << 20;

  // What resending one file came to.
  enum class FileResult {
    kDone,        // every point delivered (or set aside), the file deleted
    kFailed,      // not delivered (or stopped); the file keeps its progress and the pass ends
    kUnreadable,  // the file cannot be read; it stays, the pass goes on with older files
    kCurrent,     // the writer may still append to it; not read in this pass
  };

  // A resender of dir for group.
  FillPointTimmer(std::string dir, ResendDeps deps, SpoolGroup group);
  // A resender of dir for the group whose directory it is: gray when dir is
  // resend.datadirgray (and not also resend.datadir), main otherwise.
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
  // Resends one file of this resender's directory (path is dir + "/" + name).
  FileResult ReadThroughBuff(const std::string& path, std::stop_token st);
  // Up to three attempts; true on the first success.
  bool sendData(funcs::Batch& batch, std::stop_token st);
  // Keeps sending until delivered; false when a newer file of this directory became
  // eligible, or on stop.
  bool persistentSend(funcs::Batch& batch, std::stop_token st);
  // True when this directory holds an eligible file other than the newest one the current
  // pass began with.
  bool checkLatestFileChange();

  const std::string& dir() const { return dir_; }
  SpoolGroup group() const { return group_; }
  // The newest eligible file name the last pass began with (0 before any).
  int64_t LatestFileName() const { return latest_file_name_; }

 private:
  int64_t RandInt(int64_t n) const;
  bool Pause(std::chrono::nanoseconds d, std::stop_token st) { return deps_.clock.SleepFor(d, st); }
  std::vector<SpoolFile> Scan();
  // Sends a full batch (delivered, or given up) and records the progress on delivery.
  bool Deliver(funcs::Batch& batch, const std::string& name, int64_t lines_done, std::stop_token st);
  // Logs why name cannot be read (why names the file), once per file.
  void Unreadable(const std::string& name, const std::string& why);

  const std::string dir_;
  ResendDeps deps_;
  const SpoolGroup group_;
  int64_t latest_file_name_ = 0;           // only the task's thread touches it
  std::set<std::string> unreadable_;       // files already reported as unreadable
  std::set<std::string> progress_unkept_;  // files whose progress could not be written (reported)
  // Passes once a second, the first a second after Start().
  common::PeriodicTask task_;
};

}  // namespace vexolt::cache
