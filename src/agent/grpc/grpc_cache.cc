/*
 * Keeps idle gRPC channels in FIFO lists per address under one shared mutex, and lends them out as
 * GrpcConn objects that hand themselves back on Close or destruction. GetOneConn and GetOneHbsConn
 * take a channel under the lock, then check or dial outside it through checkOrDial. An address
 * keeps returned connections only while it has a list: mallocGrpcCache creates one on a dial, and
 * clearExpireOnce drops lists of addresses the name service stopped listing. That clearing runs
 * from a name-service observer and from a timer thread started by StartClearExpireConns and ended
 * by Stop, which the destructor also calls.
 */
#include "agent/grpc/grpc_cache.h"

#include <pthread.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "common/clock.h"
#include "common/random.h"
#include "log/log.h"
#include "utils/nameservice/name_container.h"

namespace vexolt::grpc {
namespace {

// The timer thread waits this long (30 minutes) between runs of clearExpireOnce.
constexpr std::chrono::seconds kExpiryPeriod{1800};
// Several points per address spread each address over the hash space, so the share of keys per
// address is more even than with one point.
constexpr int kRingPointsPerAddr = 20;

// zlib CRC-32 seeded with 0 over the raw bytes. Ring points and the lookup key use the same
// function, so a key always lands on the same point.
uint32_t Crc32(std::string_view s) {
  return static_cast<uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// localtime_r writes into a caller-owned tm, so concurrent calls do not share state. The
// 19-character text plus its terminator fits in 32 bytes.
std::string LocalTime(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

absl::StatusOr<std::shared_ptr<::grpc::Channel>> DialChannel(const std::string& addr) {
  ::grpc::ChannelArguments args;
  // With the proxy off, the channel connects straight to addr even when proxy variables are set in
  // the environment.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Every connection has its own transport, as a pooled connection stands for one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // No idle timer: a channel lives in the pool, which closes it when it expires; gRPC's idle
  // timer of 30 minutes would only keep its timer threads waking.
  args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
  // Insecure credentials make the channel plaintext. A null result is turned into an Unavailable
  // error below.
  auto ch = ::grpc::CreateCustomChannel(addr, ::grpc::InsecureChannelCredentials(), args);
  if (ch == nullptr) return absl::UnavailableError(fmt::format("cannot create channel to {}", addr));
  return ch;
}

bool ChannelUsable(::grpc::Channel& channel) {
  // GetState(false) reads the state without starting a connection attempt, so IDLE, CONNECTING and
  // READY channels all count as usable.
  grpc_connectivity_state s = channel.GetState(false);
  return s != GRPC_CHANNEL_TRANSIENT_FAILURE && s != GRPC_CHANNEL_SHUTDOWN;
}

// Clearing o.gCache keeps the moved-from object's destructor from handing anything back, and its C
// is already null after the move.
GrpcConn::GrpcConn(GrpcConn&& o) noexcept
    : C(std::move(o.C)), addr(std::move(o.addr)), timeStamp(o.timeStamp), gCache(o.gCache) {
  o.gCache = nullptr;
}

GrpcConn& GrpcConn::operator=(GrpcConn&& o) noexcept {
  if (this != &o) {
    // The connection this object already holds goes back to its pool, or is dropped, before being
    // overwritten.
    Close();
    C = std::move(o.C);
    addr = std::move(o.addr);
    timeStamp = o.timeStamp;
    gCache = o.gCache;
    o.gCache = nullptr;
  }
  return *this;
}

void GrpcConn::Close() {
  if (C == nullptr) return;
  // A connection with no pool, or one in transient failure or shut down, is dropped instead of
  // returned.
  if (gCache == nullptr || !ChannelUsable(*C)) {
    // Closing a channel is dropping it; the library tears the transport down.
    C.reset();
    return;
  }
  // The cache pointer and address are copied first because RestoreConn moves out of *this. It
  // leaves C null and gCache null, so a later Close returns at the first check.
  GrpcCache* cache = gCache;
  std::string a = addr;
  cache->RestoreConn(std::move(*this), a);
}

absl::StatusOr<std::set<std::string>> GetAllServiceAddr(const nameservice::NameContainer& names,
                                                        std::string_view name) {
  auto all = names.GetAllInstance(name);
  if (!all.ok()) return all.status();
  std::set<std::string> out;
  // A set keeps one entry per distinct "ip:port", even if two instances report the same pair.
  for (const auto& nnc : *all) out.insert(fmt::format("{}:{}", nnc.ip(), nnc.port()));
  return out;
}

std::string ChooseOnRing(const std::set<std::string>& addrs, std::string_view key) {
  std::map<uint32_t, const std::string*> ring;
  std::string point;
  for (const auto& a : addrs) {
    for (int i = 0; i < kRingPointsPerAddr; ++i) {
      point.clear();
      fmt::format_to(std::back_inserter(point), "{}{}", i, a);
      ring[Crc32(point)] = &a;  // a later address owns a collision
    }
  }
  if (ring.empty()) return "";
  // upper_bound finds the first point strictly above the key's hash, wrapping to the lowest point.
  // With points at 100 and 500, a key hashing to 500 goes to the address at 100.
  auto it = ring.upper_bound(Crc32(key));
  if (it == ring.end()) it = ring.begin();
  return *it->second;
}

// The random start of GetOneConn's walk defaults to common::RandInt until SetRandForTest replaces
// it.
GrpcCache::GrpcCache(const nameservice::NameContainer& names, const config::ConfigStore& cfg,
                     common::Clock& clock)
    : names_(names), cfg_(cfg), clock_(clock), rand_(common::RandInt) {}

GrpcCache::~GrpcCache() { Stop(); }

absl::StatusOr<GrpcConn> GrpcCache::checkOrDial(std::shared_ptr<::grpc::Channel> taken, int64_t takenStamp,
                                                const std::string& takenAddr, const std::string& addr,
                                                bool* isNew) {
  // This runs after the pool lock is released, so the state check and any dial do not block other
  // borrowers.
  if (taken != nullptr) {
    if (ChannelUsable(*taken)) {
      *isNew = false;
      return GrpcConn(std::move(taken), takenAddr, takenStamp, this);
    }
    log::ERRORF("[grpc][GetOneConn] grpcConn from pool is not available, addr:{}\n", takenAddr);
    taken.reset();  // closing cannot fail
  }
  auto ch = DialChannel(addr);
  if (!ch.ok()) {
    log::ERRORF("[grpc][GetOneConn] new grpc connection error:{}, addr:{}\n", ErrText(ch.status()), addr);
    return ch.status();
  }
  // The new address gets a list so the connection can be restored on Close. RestoreConn closes a
  // connection whose address has no list.
  mallocGrpcCache(addr);
  *isNew = true;
  // A new connection is stamped with the current time. A reused one keeps the stamp from when it
  // was put back.
  return GrpcConn(*std::move(ch), addr, clock_.NowUnix(), this);
}

absl::StatusOr<BorrowedConn> GrpcCache::GetOneConn(const std::string& addr) {
  std::shared_ptr<::grpc::Channel> taken;
  int64_t stamp = 0;
  std::string takenAddr;
  {
    std::unique_lock lk(mu_);
    const auto n = static_cast<int64_t>(grpcCache_.size());
    auto it = grpcCache_.begin();
    // The walk starts at a random address and visits each of the n entries once, wrapping at the
    // end. With n = 3 and a start of 2, it visits entries 2, 0, 1 and takes the front of the first
    // non-empty list.
    if (n > 1) std::advance(it, rand_(n));
    for (int64_t i = 0; i < n; ++i, ++it) {
      if (it == grpcCache_.end()) it = grpcCache_.begin();
      auto& list = it->second;
      if (list.empty()) continue;
      taken = std::move(list.front().C);
      stamp = list.front().timeStamp;
      list.pop_front();
      takenAddr = it->first;
      break;
    }
  }
  BorrowedConn out;
  auto conn = checkOrDial(std::move(taken), stamp, takenAddr, addr, &out.isNewCreated);
  if (!conn.ok()) return conn.status();
  out.conn = *std::move(conn);
  // Only a reused connection reports where it came from, so existedAddr stays empty for a new
  // dial.
  if (!out.isNewCreated) out.existedAddr = std::move(takenAddr);
  return out;
}

BorrowedHbsConn GrpcCache::GetOneHbsConn() {
  BorrowedHbsConn out;
  auto addrs = GetAllServiceAddr(names_, "heartbeatns");
  if (!addrs.ok()) {
    log::ERRORF("[grpc][GetOneHbsConn] get service addr failed, error:{}\n", ErrText(addrs.status()));
    out.status = addrs.status();
    return out;
  }
  // The ring is keyed by the agent's configured ip, so the agent keeps the same hbs server while
  // the listing stays the same. An empty listing gives "", which is then dialled.
  std::string chosen = ChooseOnRing(*addrs, cfg_.Get()->Ip);
  std::shared_ptr<::grpc::Channel> taken;
  int64_t stamp = 0;
  {
    std::unique_lock lk(mu_);
    auto it = grpcCache_.find(chosen);
    // Only the chosen address's list is consulted. Idle connections to other hbs servers are never
    // borrowed here.
    if (it != grpcCache_.end() && !it->second.empty()) {
      taken = std::move(it->second.front().C);
      stamp = it->second.front().timeStamp;
      it->second.pop_front();
    }
  }
  out.addr = chosen;
  // Both addresses are the chosen one, so an unusable idle connection is replaced by a dial to the
  // same server.
  auto conn = checkOrDial(std::move(taken), stamp, chosen, chosen, &out.isNewCreated);
  if (!conn.ok()) {
    out.status = conn.status();
    return out;
  }
  out.conn = *std::move(conn);
  return out;
}

void GrpcCache::RestoreConn(GrpcConn&& conn, const std::string& addr) {
  // The channel is taken and gCache cleared first, so conn's destructor cannot call Close and come
  // back into RestoreConn.
  std::shared_ptr<::grpc::Channel> ch = std::move(conn.C);
  conn.gCache = nullptr;
  if (ch == nullptr) return;
  {
    std::unique_lock lk(mu_);
    auto it = grpcCache_.find(addr);
    if (it != grpcCache_.end()) {
      it->second.push_back(IdleConn{std::move(ch), clock_.NowUnix()});
      return;
    }
  }
  // The list was removed by ClearConn after this connection was borrowed, so the connection is
  // closed instead of kept.
  ch.reset();  // the list is gone: close
}

void GrpcCache::ClearConn(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs) {
    std::deque<IdleConn> list;
    {
      std::unique_lock lk(mu_);
      auto it = grpcCache_.find(a);
      if (it == grpcCache_.end()) continue;
      // The list is moved out and erased under the lock, so a RestoreConn that follows finds no
      // list and closes its connection.
      list = std::move(it->second);
      grpcCache_.erase(it);
    }
    list.clear();  // closes the idle connections outside the lock
  }
}

void GrpcCache::mallocGrpcCache(const std::string& addr) {
  std::unique_lock lk(mu_);
  // try_emplace leaves an existing list and its idle connections untouched.
  grpcCache_.try_emplace(addr);
}

std::map<std::string, int64_t> GrpcCache::GetConnNums() const {
  std::map<std::string, int64_t> out;
  // A shared lock lets several readers count at once. It blocks only against borrows, restores and
  // clears.
  std::shared_lock lk(mu_);
  for (const auto& [a, list] : grpcCache_) out.emplace(a, static_cast<int64_t>(list.size()));
  return out;
}

std::map<std::string, std::vector<std::string>> GrpcCache::GetConnInfo() const {
  std::map<std::string, std::vector<int64_t>> stamps;
  {
    // Only raw stamps are copied under the lock. Formatting the local times happens after it is
    // released.
    std::shared_lock lk(mu_);
    for (const auto& [a, list] : grpcCache_) {
      if (list.empty()) continue;
      auto& v = stamps[a];
      for (const auto& c : list) v.push_back(c.timeStamp);
    }
  }
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [a, v] : stamps) {
    auto& texts = out[a];
    for (int64_t t : v) texts.push_back(LocalTime(t));
  }
  return out;
}

absl::StatusOr<std::set<std::string>> GrpcCache::clearExpireOnce(std::string_view name) {
  auto listed = GetAllServiceAddr(names_, name);
  // When the listing fails, nothing is cleared and the error is returned, so a name-service outage
  // does not empty the pools.
  if (!listed.ok()) {
    log::ERRORF("[ClearExpireConns] get all transfer addrs failed: {}\n", ErrText(listed.status()));
    return listed;
  }
  std::vector<std::string> expired;
  {
    std::shared_lock lk(mu_);
    for (const auto& [a, list] : grpcCache_) {
      // An address is expired when the current listing lacks it, even if its list still holds idle
      // connections.
      if (!listed->contains(a)) expired.push_back(a);
    }
  }
  if (!expired.empty()) {
    log::INFOF("[grpc][ClearExpireConns] expire transfer nodes: [{}]\n", fmt::join(expired, " "));
    ClearConn(expired);
  }
  return listed;
}

void GrpcCache::followNames(std::string_view name, bool dialNew) {
  // With a fixed transfer address, the call returns before clearing as well, so that pool neither
  // expires nor grows from the listing.
  if (dialNew && !cfg_.Get()->Transfer.Addr.empty()) return;  // the target is fixed
  auto listed = clearExpireOnce(name);
  if (!dialNew || !listed.ok()) return;
  std::vector<std::string> fresh;
  {
    std::shared_lock lk(mu_);
    for (const auto& a : *listed) {
      // New addresses are collected under a shared lock and dialled after it is released.
      if (!grpcCache_.contains(a)) fresh.push_back(a);
    }
  }
  for (const auto& a : fresh) {
    auto ch = DialChannel(a);  // returns at once; connects on first use
    if (!ch.ok()) {
      log::ERRORF("[grpc][GetOneConn] new grpc connection error:{}, addr:{}\n", ErrText(ch.status()), a);
      continue;
    }
    std::unique_lock lk(mu_);
    // Another thread may have created the list while dialling. In that case the channel just
    // dialled is dropped at the end of the loop.
    auto [it, added] = grpcCache_.try_emplace(a);
    if (added) it->second.push_back(IdleConn{*std::move(ch), clock_.NowUnix()});
  }
}

void GrpcCache::StartClearExpireConns(std::string name, bool dialNew) {
  // Stop first, so a second start replaces the previous observer and thread instead of running two
  // of each.
  Stop();
  observer_ = names_.AddObserver([this, name, dialNew](std::string_view changed) {
    // The observer fires for any short name, so changes to other names are ignored here.
    if (changed == name) followNames(name, dialNew);
  });
  followNames(name, dialNew);  // the listing fetched before the pool existed
  // The thread clears once per period until SleepFor returns false. Stop ends it with request_stop
  // on st and then joins.
  expiry_ = std::jthread([this, name = std::move(name)](std::stop_token st) {
    pthread_setname_np(pthread_self(), "pool-expiry");
    while (clock_.SleepFor(kExpiryPeriod, st)) (void)clearExpireOnce(name);
  });
}

void GrpcCache::Stop() {
  // The observer is removed before the thread is joined, so no name-service callback can start
  // followNames during or after Stop.
  if (observer_ != 0) {
    names_.RemoveObserver(observer_);
    observer_ = 0;
  }
  // The joinable check makes a second Stop, or a Stop with no thread started, do nothing.
  if (expiry_.joinable()) {
    expiry_.request_stop();
    expiry_.join();
  }
}

}  // namespace vexolt::grpc
