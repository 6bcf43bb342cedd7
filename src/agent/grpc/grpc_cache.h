#pragma once
// Pools of idle gRPC connections, one list per server address, and the choice of the hbs
// server on a consistent-hash ring keyed by the agent's own address.
//
// A caller borrows one connection for one call and hands it back with Close(); a
// connection is used by one borrower at a time. Connections are reused first in, first
// out within an address. An owned background task drops the lists of addresses that the
// name service no longer lists. Every operation of a pool may be called from several
// threads at once; dialling and closing happen outside the pool's lock.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <absl/status/statusor.h>
#include <grpcpp/channel.h>

#include "common/profiled_mutex.h"

namespace vexolt::common {
class Clock;
}
namespace vexolt::config {
class ConfigStore;
}
namespace vexolt::nameservice {
class NameContainer;
}

namespace vexolt::grpc {

class GrpcCache;

// Dials a plaintext channel to addr with proxy use off. Returns at once; the connection is
// set up in the background on first use. Fails only for a target the library refuses.
absl::StatusOr<std::shared_ptr<::grpc::Channel>> DialChannel(const std::string& addr);

// True unless the channel is in transient failure or shut down.
bool ChannelUsable(::grpc::Channel& channel);

// A borrowed connection. Hand it back with Close(); a connection that is destroyed while
// still borrowed is handed back then, so no path can leak it.
class GrpcConn {
 public:
  GrpcConn() = default;
  GrpcConn(std::shared_ptr<::grpc::Channel> c, std::string addr, int64_t timeStamp, GrpcCache* cache)
      : C(std::move(c)), addr(std::move(addr)), timeStamp(timeStamp), gCache(cache) {}
  GrpcConn(GrpcConn&& o) noexcept;
  GrpcConn& operator=(GrpcConn&& o) noexcept;
  GrpcConn(const GrpcConn&) = delete;
  GrpcConn& operator=(const GrpcConn&) = delete;
  ~GrpcConn() { Close(); }

  // Hands the connection back: an unusable one is closed, a usable one goes back to the
  // list of its address in its pool. Afterwards this object is empty. Safe to call twice.
  void Close();

  std::shared_ptr<::grpc::Channel> C;
  std::string addr;
  int64_t timeStamp = 0;
  GrpcCache* gCache = nullptr;
};

struct BorrowedConn {
  GrpcConn conn;
  bool isNewCreated = false;
  // Address of the list a reused connection came from; empty for a new connection.
  std::string existedAddr;
};

struct BorrowedHbsConn {
  absl::Status status;  // on failure conn is empty
  GrpcConn conn;
  bool isNewCreated = false;
  std::string addr;  // the chosen hbs address; "" when the failure came before the choice
};

// All instances of a name-service short name as "ip:port" texts; an empty set and the name
// service's error when it has none.
absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const nameservice::NameContainer& names,
                                                        std::string_view name);

// The address the consistent-hash ring over addrs (20 points per address, CRC-32 of the
// decimal point number followed by the address; a later address owns a collision) gives
// to key: the first point strictly above CRC-32(key), else the lowest point. Empty for no
// addresses.
std::string ChooseOnRing(const std::set<std::string>& addrs, std::string_view key);

class GrpcCache {
 public:
  // names and cfg (the agent's ip) and clock must outlive the pool.
  GrpcCache(const nameservice::NameContainer& names, const config::ConfigStore& cfg, common::Clock& clock);
  ~GrpcCache();
  GrpcCache(const GrpcCache&) = delete;
  GrpcCache& operator=(const GrpcCache&) = delete;

  // An idle connection of any address (no preference for addr: the walk over the addresses
  // starts at a random one), or a new one dialled to addr. An idle connection found
  // unusable is closed and replaced by a new dial.
  absl::StatusOr<BorrowedConn> GetOneConn(const std::string& addr);
  // The hbs connection chosen by the ring over the instances of "heartbeatns".
  BorrowedHbsConn GetOneHbsConn();

  // Puts conn back into the list of addr, or closes it when that list is gone.
  void RestoreConn(GrpcConn&& conn, const std::string& addr);
  // Removes the lists of addrs and closes their idle connections.
  void ClearConn(const std::vector<std::string>& addrs);
  // Gives addr an empty list when it has none.
  void mallocGrpcCache(const std::string& addr);

  // Idle connections per address (0 for an empty list).
  std::map<std::string, int64_t> GetConnNums() const;
  // Per address with idle connections, their time stamps ("YYYY-MM-DD hh:mm:ss", local).
  std::map<std::string, std::vector<std::string>> GetConnInfo() const;

  // Starts the expiry task bound to the short name (every 1800 s, first after 1800 s), and
  // follows the name service: whenever the short name's listing changes, the lists of
  // addresses that left it are dropped at once. With dialNew, every listed address without
  // a list also gets one idle connection, so a new instance takes its share of the
  // borrows (the transfer pool; not while transfer.addr fixes the target).
  void StartClearExpireConns(std::string name, bool dialNew = false);
  // Stops and joins the expiry task and stops following the name service. Safe to call
  // twice.
  void Stop();
  // Replaces the random start of GetOneConn's walk (uniform in [0, n)).
  void SetRandForTest(std::function<int64_t(int64_t)> rand) { rand_ = std::move(rand); }
  // One run of the expiry task's work (tests).
  void ClearExpireConnsOnceForTest(std::string_view name) { (void)clearExpireOnce(name); }

 private:
  struct IdleConn {
    std::shared_ptr<::grpc::Channel> C;
    int64_t timeStamp = 0;
  };

  // Steps shared by GetOneConn and GetOneHbsConn after the lock was released: replace an
  // unusable taken connection by a new dial to addr.
  absl::StatusOr<GrpcConn> checkOrDial(std::shared_ptr<::grpc::Channel> taken, int64_t takenStamp,
                                       const std::string& takenAddr, const std::string& addr, bool* isNew);
  // Drops the lists of addresses that name no longer lists; returns the listing.
  absl::StatusOr<std::set<std::string>> clearExpireOnce(std::string_view name);
  // The name service changed name's listing.
  void followNames(std::string_view name, bool dialNew);

  const nameservice::NameContainer& names_;
  const config::ConfigStore& cfg_;
  common::Clock& clock_;

  mutable common::ProfiledSharedMutex mu_;
  std::map<std::string, std::deque<IdleConn>> grpcCache_;

  std::function<int64_t(int64_t)> rand_;
  int observer_ = 0;  // name-service observer id; 0: none
  std::jthread expiry_;
};

}  // namespace vexolt::grpc
