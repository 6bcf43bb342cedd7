#pragma once
// The host's own address: whether "ip" is configured, and its detection from the SSH
// listen address or from the local end of a connection to a ZooKeeper server.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <absl/status/statusor.h>

#include "agent/config/config.h"
#include "common/clock.h"
#include "common/host_paths.h"
#include "common/periodic_task.h"

namespace vexolt::config {

// True when ip is non-empty and contains a dotted quad anywhere (not anchored, so
// "host-10.1.2.3" counts).
bool IpConfigured(std::string_view ip);

// True for an IPv4 address (dotted form) inside 10.0.0.0/8, 172.16.0.0/12 or
// 192.168.0.0/16; loopback, link-local, IPv6 and unparsable text give false.
bool isPriviteIP(std::string_view addr);
// Address test for an SSH listen address: not "0.0.0.0", "::" or empty, and private.
bool checkAddr(std::string_view addr);
// The first "ListenAddress <addr>" line of <etc>/ssh/sshd_config whose address passes
// checkAddr. Read failures are logged at ERROR and give std::nullopt.
std::optional<std::string> getSSHAddr(const common::HostPaths& paths);

// Attempts per ZooKeeper entry, the connect deadline of one attempt and the pause after a
// failed attempt.
inline constexpr int kDialAttempts = 10;
inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kDialPause{6};

// Finds the host's address: the SSH listen address, else the local address of a TCP
// connection to the first reachable entry of zk ("host:port,host:port"). Failed attempts
// and exhausted entries are printed on the console log; success is printed on the console
// log when startup is set, else logged at INFO. When every entry failed the error message
// is "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList"; a stop
// request gives a Cancelled error. Pauses go through clock.
absl::StatusOr<std::string> DetectLocalIp(const common::HostPaths& paths, const std::string& zk, bool startup,
                                          common::Clock& clock, std::stop_token st);

// DetectLocalIp with the store's zk; stores the address in Ip. When no address is found
// the message is printed on the console log and the process ends with status 1 (not when
// the detection was stopped through st).
void InitLocalIp(ConfigStore& store, const common::HostPaths& paths, bool startup, common::Clock& clock,
                 std::stop_token st = {});

// Runs the detection once more, in non-start-up mode, kRedetectDelay after Start(), on its
// own thread ("ip-redetect").
class IpRedetector {
 public:
  static constexpr std::chrono::seconds kRedetectDelay{600};

  IpRedetector(ConfigStore& store, common::HostPaths paths, common::Clock& clock);
  ~IpRedetector();
  IpRedetector(const IpRedetector&) = delete;
  IpRedetector& operator=(const IpRedetector&) = delete;

  void Start();
  // Requests stop and joins; a detection in progress ends at its next wait or connect poll.
  void Stop();

 private:
  ConfigStore& store_;
  const common::HostPaths paths_;
  common::Clock& clock_;
  common::PeriodicTask task_;  // one run, kRedetectDelay after Start()
};

}  // namespace vexolt::config
