#pragma once
// The agent's configuration record and the store that holds the current one.
//
// The record is an immutable snapshot: readers take one shared pointer and read several
// fields from it without locks; a reload swaps the whole record atomically; the few
// run-time writers (address detection, interval defaults, transfer.ns) copy, change and
// swap under a writer mutex, so no reader ever sees a half-written record.

#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/profiled_mutex.h"

namespace vexolt::config {

struct PluginConfig {
  std::string Dir;
  std::string Wget;
};

struct HeartbeatConfig {
  std::string Addr;
  std::string Ns;
  bool Enabled = false;
  int Interval = 0;
  int Timeout = 0;
  int AliveInterval = 0;
};

struct TransferConfig {
  std::string Addr;
  std::string Ns;
  std::string Gray;
  bool Enabled = false;
  int Interval = 0;
  int Timeout = 0;
  // Upload token carried by the agent's own requests. A shared key with the transfer
  // service, so it is a setting rather than a constant; never logged.
  std::string Token;
};

struct IntervalConfig {
  int Cpu = 0;
  int Net = 0;
  int Mem = 0;
  int Load = 0;
  int DiskIo = 0;
  int Agent = 0;
};

struct LogConfig {
  std::string Logdir;
  std::string Logprefix;
  std::string Logsuffix;
  int64_t Logsize = 0;
  int64_t Logtotalsize = 0;
  std::string Loglevel;
  int Logretention = 0;
};

struct LimitConfig {
  double Cpu = 0;
  int32_t Memory = 0;
};

struct BlackWhiteList {
  std::vector<std::string> WhiteList;
  std::vector<std::string> Blacklist;
};

struct DiskStatsConfig {
  BlackWhiteList DeviceName;
};

struct FileSysConfig {
  BlackWhiteList FileSystem;
  BlackWhiteList MountDevice;
  BlackWhiteList MountPoint;
};

struct CollectorConfig {
  std::vector<std::string> IfacePrefix;
  DiskStatsConfig DiskStats;
  FileSysConfig FileSys;
};

// Default of "http.max_body_bytes", also used for a missing, zero or negative value.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{64} << 20;

struct HttpConfig {
  bool Enabled = false;
  int ListenPort = 0;
  // Largest request body the HTTP API reads; larger requests are answered 413.
  int64_t MaxBodyBytes = kDefaultMaxBodyBytes;
};

struct PackageConfig {
  int Size = 0;
  int Frequency = 0;
  int Queuelen = 0;
};

struct ResenderConfig {
  bool Enabled = false;
  int Splittime = 0;
  int Retentiontime = 0;
  std::string Datadir;
  std::string Datadirgray;
};

// Where the host's file tree is: "/" normally, the mount of the host's root when the agent
// runs in a container (for example "/host"). The collectors read /proc, /sys, /etc and
// the mount points under it.
struct HostConfig {
  std::string Root;
};

// Default host root used when "host.root" is absent or empty.
inline constexpr const char* kDefaultHostRoot = "/";

// The system log that the kernel-log monitor follows, a path of the host's file tree (read
// under host.root).
struct KlogConfig {
  std::string Path;
};

// Default system log used when "klog.path" is absent or empty.
inline constexpr const char* kDefaultKlogPath = "/var/log/messages";

// Every section is always present: a section missing from the file is an empty one.
struct GlobalConfig {
  std::string Ip;
  std::string Zk;
  PluginConfig Plugin;
  HeartbeatConfig Heartbeat;
  TransferConfig Transfer;
  IntervalConfig Interval;
  LogConfig Log;
  LimitConfig Limit;
  CollectorConfig Collector;
  HttpConfig Http;
  PackageConfig Package;
  ResenderConfig Resender;
  HostConfig Host;
  KlogConfig Klog;
};

// Default upload token used when "transfer.token" is absent from the file.
inline constexpr const char* kDefaultUploadToken = "3861245709";

using ConfigPtr = std::shared_ptr<const GlobalConfig>;

// Holds the current record and the path it was loaded from. Thread-safe.
class ConfigStore {
 public:
  ConfigStore();
  explicit ConfigStore(GlobalConfig initial);

  // The current record. Take it once when several fields are read together.
  ConfigPtr Get() const;
  // Replaces the whole record.
  void Replace(GlobalConfig cfg);
  // Copies the current record, applies fn and installs the result (single-field writers).
  void Update(const std::function<void(GlobalConfig&)>& fn);

  std::string ConfigFile() const;
  void SetConfigFile(std::string path);

 private:
  // Readers copy the pointer under read_mu_ (held only for that copy); writers are
  // serialised by writer_mu_. (std::atomic<std::shared_ptr> would do, but its lock bit is
  // invisible to ThreadSanitizer.)
  mutable std::mutex read_mu_;
  ConfigPtr current_;
  mutable common::ProfiledMutex writer_mu_;
  std::string config_file_;
};

}  // namespace vexolt::config
