/*
 * Finds the host's own address text, first from a private ListenAddress in sshd_config and
 * otherwise from the local end of a TCP connection to a ZooKeeper entry. DetectLocalIp drives the
 * search: getSSHAddr first, then up to kDialAttempts DialLocalAddr calls per entry, with a clock
 * pause after each failure. DialLocalAddr splits the entry, resolves it with getaddrinfo and tries
 * each resolved address with a non-blocking connect that AwaitConnect polls. InitLocalIp writes
 * the result into the config store or ends the process, and IpRedetector repeats that once on a
 * PeriodicTask. One stop_token reaches every pause and connect poll, so a stop ends the search as
 * a Cancelled status.
 */
#include "agent/config/local_ip.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include <absl/status/status.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "agent/config/process_exit.h"
#include "common/file.h"
#include "log/log.h"

namespace vexolt::config {
namespace {

// InitLocalIp prints this same text just before it ends the process.
constexpr std::string_view kAllFailed = "[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList";
// Longest single poll while connecting, so a stop request is seen promptly.
constexpr std::chrono::milliseconds kPollSlice{100};

// Concatenates the text forms of the arguments.
template <class... Args>
std::string Cat(const Args&... args) {
  std::string out;
  (fmt::format_to(std::back_inserter(out), "{}", args), ...);
  return out;
}

// Splits s at every sep; empty pieces are kept.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  // Example: "a,,b" gives "a", "", "b". An empty s gives one empty piece, so an empty zk list
  // still yields one entry, "", which SplitHostPort rejects for its missing port.
  for (;;) {
    size_t pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == s.npos) return out;
    s.remove_prefix(pos + 1);
  }
}

// Only ' ' is trimmed, so a line indented with a tab does not start with "ListenAddress" and is
// skipped.
std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  // Any family other than AF_INET is formatted as IPv6, e.g. "[::1]:2181". The text, port
  // included, is only used in error messages.
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return Cat(host, ":", ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
  return Cat("[", host, "]:", ntohs(in6->sin6_port));
}

// The IP text of a socket address (no port).
std::string SockaddrHost(const sockaddr_storage& ss) {
  // The buffer is zero-filled, so a family other than AF_INET or AF_INET6 gives "".
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, host, sizeof(host));
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, host, sizeof(host));
  }
  return host;
}

// Splits "host:port" or "[v6]:port".
absl::Status SplitHostPort(std::string_view entry, std::string* host, std::string* port) {
  const auto missing = [&](std::string_view why) {
    return absl::InvalidArgumentError(Cat("dial tcp: address ", entry, ": ", why));
  };
  // Example: "[::1]:2181" gives close=4, host "::1" and port "2181". "[::1]" has no ':' after the
  // bracket and fails. "[::1]:" passes with an empty port, which is left to getaddrinfo.
  if (entry.starts_with("[")) {
    size_t close = entry.find(']');
    if (close == entry.npos) return missing("missing ']' in address");
    if (close + 1 >= entry.size() || entry[close + 1] != ':') return missing("missing port in address");
    *host = std::string(entry.substr(1, close - 1));
    *port = std::string(entry.substr(close + 2));
    return absl::OkStatus();
  }
  // A bare IPv6 entry such as "::1:2181" fails because its first and last colons differ. ":2181"
  // gives an empty host, which DialLocalAddr passes to getaddrinfo as a null node.
  size_t colon = entry.rfind(':');
  if (colon == entry.npos) return missing("missing port in address");
  if (entry.find(':') != colon) return missing("too many colons in address");
  *host = std::string(entry.substr(0, colon));
  *port = std::string(entry.substr(colon + 1));
  return absl::OkStatus();
}

// Connects fd (non-blocking, connect already in progress) until deadline. Returns 0,
// an errno value, ETIMEDOUT at the deadline or ECANCELED on stop.
int AwaitConnect(int fd, std::chrono::steady_clock::time_point deadline, const std::stop_token& st) {
  // Each poll lasts at most kPollSlice, so a stop is noticed within about 100 ms. A poll that
  // times out (n == 0) or is interrupted (EINTR) goes back to the stop and deadline checks.
  for (;;) {
    if (st.stop_requested()) return ECANCELED;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
    if (n < 0 && errno != EINTR) return errno;
    if (n <= 0) continue;
    int err = 0;
    socklen_t len = sizeof(err);
    // SO_ERROR holds the outcome of the background connect: 0 when it succeeded, otherwise an
    // errno value such as ECONNREFUSED.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// Opens a TCP connection to entry within timeout and returns the IP of its local end.
absl::StatusOr<std::string> DialLocalAddr(std::string_view entry, std::chrono::milliseconds timeout,
                                          const std::stop_token& st) {
  // The deadline is fixed once for the whole entry. All resolved addresses share one timeout, so a
  // slow first address leaves less time for the later ones.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string host, port;
  if (absl::Status s = SplitHostPort(entry, &host, &port); !s.ok()) return s;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Name resolution blocks and is not bounded by the deadline or by st.
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return absl::UnavailableError(Cat("dial tcp: lookup ", host, ":", port, ": ", gai_strerror(gai)));
  }
  // The guard frees the getaddrinfo list on every return path below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // This is replaced by each address's failure, so the status returned is that of the last address
  // tried. It stays as written only when getaddrinfo returned no address.
  absl::Status last = absl::UnavailableError(Cat("dial tcp ", entry, ": no address"));
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const std::string target = SockaddrText(ai->ai_addr);
    // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, which lets the wait be
    // sliced and stopped.
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = absl::UnavailableError(Cat("dial tcp ", target, ": socket: ", file::ErrnoText(errno)));
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // EINTR is waited for like EINPROGRESS, since the connect goes on in the background. Any
      // other errno, e.g. ECONNREFUSED, falls through at once as a failure of this address.
      if (err == EINPROGRESS || err == EINTR) err = AwaitConnect(fd, deadline, st);
    }
    if (err == 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof(local);
      int rc = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
      // errno is saved before close, which could overwrite it.
      int name_err = errno;
      close(fd);
      if (rc != 0) return absl::UnavailableError(Cat("getsockname: ", file::ErrnoText(name_err)));
      // Only the IP is returned, without the port: the source address the kernel chose for the
      // route to this server.
      return SockaddrHost(local);
    }
    close(fd);
    // A stop or an expired shared deadline ends the entry at once. Any other error moves on to the
    // next resolved address.
    if (err == ECANCELED) return absl::CancelledError("address detection stopped");
    if (err == ETIMEDOUT) return absl::DeadlineExceededError(Cat("dial tcp ", target, ": i/o timeout"));
    last = absl::UnavailableError(Cat("dial tcp ", target, ": connect: ", file::ErrnoText(err)));
  }
  return last;
}

}  // namespace

bool IpConfigured(std::string_view ip) {
  static const RE2 kDottedQuad(R"([0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3})");
  return !ip.empty() && RE2::PartialMatch(ip, kDottedQuad);
}

bool isPriviteIP(std::string_view addr) {
  in_addr a{};
  if (inet_pton(AF_INET, std::string(addr).c_str(), &a) != 1) return false;
  const uint32_t ip = ntohl(a.s_addr);
  const uint8_t b0 = ip >> 24, b1 = (ip >> 16) & 0xff;
  return b0 == 10 || (b0 == 172 && b1 >= 16 && b1 <= 31) || (b0 == 192 && b1 == 168);
}

bool checkAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  return isPriviteIP(addr);
}

std::optional<std::string> getSSHAddr(const common::HostPaths& paths) {
  const std::string path = paths.Etc("ssh/sshd_config");
  auto reader = file::LineReader::Open(path);
  if (!reader.ok()) {
    log::ERRORF("[config][getSSHAddr] read {} failed:{}\n", path, std::string(reader.status().message()));
    return std::nullopt;
  }
  std::string line;
  for (;;) {
    // A false value means end of file with no match. A read error ends the search the same way,
    // but is logged first.
    auto got = reader->Next(&line);
    if (!got.ok()) {
      log::ERRORF("[config][getSSHAddr] read {} failed:{}\n", path, std::string(got.status().message()));
      return std::nullopt;
    }
    if (!*got) return std::nullopt;
    std::string_view trimmed = TrimSpaces(line);
    // A line such as "#ListenAddress x" does not match, because only spaces are trimmed from the
    // front.
    if (!trimmed.starts_with("ListenAddress")) continue;
    std::vector<std::string_view> parts = Split(trimmed, ' ');
    // Exactly two pieces are required, so two spaces (which leave an empty piece) or a trailing
    // option skip the line. A failing line does not stop the scan, so the first address that
    // passes wins.
    if (parts.size() == 2 && checkAddr(parts[1])) return std::string(parts[1]);
  }
}

absl::StatusOr<std::string> DetectLocalIp(const common::HostPaths& paths, const std::string& zk, bool startup,
                                          common::Clock& clock, std::stop_token st) {
  // A usable SSH address is returned without any dialing.
  if (auto ssh = getSSHAddr(paths)) {
    log::INFOF("[INFO][config][InitLocalIp] Get ssh Addr:{}\n", *ssh);
    return *ssh;
  }
  for (std::string_view entry : Split(zk, ',')) {
    // Each attempt gets a fresh kDialTimeout deadline inside DialLocalAddr.
    for (int attempt = 0; attempt < kDialAttempts; ++attempt) {
      auto ip = DialLocalAddr(entry, kDialTimeout, st);
      if (ip.ok()) {
        if (startup) {
          VEXOLT_CONSOLE("[INFO][config][InitLocalIp] get local ip success: {}", *ip);
        } else {
          log::INFO("[INFO][config][InitLocalIp] get local ip success:", *ip);
        }
        return ip;
      }
      // Only a stop ends the search early. Timeouts, refusals and malformed entries are all
      // retried.
      if (absl::IsCancelled(ip.status())) return ip.status();
      // The attempt number is printed from 0, so the tenth failure prints "dial count: 9".
      VEXOLT_CONSOLE("[ERROR][config][InitLocalIp] get local addr failed {} dial count: {}", std::string(ip.status().message()),
                     attempt);
      // The pause also follows the last attempt, so an exhausted entry costs ten 6 s pauses, 60 s
      // of clock time plus connect time. A false return from SleepFor is taken as a stop.
      if (!clock.SleepFor(kDialPause, st)) return absl::CancelledError("address detection stopped");
    }
    VEXOLT_CONSOLE("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk={}", entry);
  }
  return absl::UnavailableError(std::string(kAllFailed));
}

void InitLocalIp(ConfigStore& store, const common::HostPaths& paths, bool startup, common::Clock& clock,
                 std::stop_token st) {
  // Zk is read once, from the store's current snapshot.
  auto ip = DetectLocalIp(paths, store.Get()->Zk, startup, clock, st);
  if (ip.ok()) {
    // Only Ip is written; the rest of the config is left as it was in the store.
    store.Update([&](GlobalConfig& cfg) { cfg.Ip = *ip; });
    return;
  }
  // A stopped detection returns quietly, so stopping the IpRedetector never ends the process.
  if (absl::IsCancelled(ip.status())) return;
  VEXOLT_CONSOLE("{}", std::string(ip.status().message()));
  ExitProcess(1);
}

// --- IpRedetector ------------------------------------------------------------------------

IpRedetector::IpRedetector(ConfigStore& store, common::HostPaths paths, common::Clock& clock)
    : store_(store),
      paths_(std::move(paths)),
      clock_(clock),
      task_(clock, {.name = "ip-redetect", .period = kRedetectDelay, .first_delay = kRedetectDelay},
            [this](std::stop_token st) {
              // With startup false, success is logged at INFO instead of printed on the console.
              InitLocalIp(store_, paths_, /*startup=*/false, clock_, st);
              return false;  // once
            }) {}

IpRedetector::~IpRedetector() { Stop(); }

void IpRedetector::Start() { task_.Start(); }

void IpRedetector::Stop() { task_.Stop(); }

}  // namespace vexolt::config
