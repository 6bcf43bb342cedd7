/*
 * Appends an "agent start time" line to fatal.log in the log directory. FormatStartTime renders a
 * wall-clock time in local time with trimmed nanoseconds, a numeric offset and the zone name. It
 * then adds the time since process start in seconds with nine decimals. SinceProcessStart measures
 * that from a steady-clock point taken during static initialization.
 */
#include "agent/fatal_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "log/log.h"

namespace vexolt::agent {
namespace {
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();
}

std::chrono::nanoseconds SinceProcessStart() { return std::chrono::steady_clock::now() - kProcessStart; }

std::string FormatStartTime(std::chrono::system_clock::time_point now, std::chrono::nanoseconds since_start) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1'000'000'000);
  long frac = static_cast<long>(ns_total % 1'000'000'000);
  // Before the epoch the remainder is negative; borrowing one second keeps frac in [0, 1e9), e.g.
  // -0.25 s becomes secs -1 and frac 750000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[64];
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    // Nine digits with trailing zeros cut, so 500000000 gives ".5"; a zero fraction writes no dot
    // at all.
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The offset is written as sign, hours and minutes, e.g. -18000 s gives -0500, then the zone
  // abbreviation or nothing.
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off % 3600) / 60, tm.tm_zone ? tm.tm_zone : "");
  auto m = since_start.count();
  // E.g. 1.5 s since start gives m=+1.500000000.
  out += fmt::format(" m=+{}.{:09d}", m / 1'000'000'000, m % 1'000'000'000);
  return out;
}

void WriteStartMarker(const std::string& logdir) {
  // An empty log dir means the working directory, i.e. ./fatal.log.
  std::string path = (logdir.empty() ? std::string(".") : logdir) + "/fatal.log";
  // Appends, creating the file with mode 0660 when absent.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    std::string err = fmt::format("open {}: {}", path, std::strerror(errno));
    log::INFOF("[main] open fatal path err: {} \n", err);
    // Reported both to the log and to stdout, flushed at once.
    std::printf("[main] open fatal path err: %s \n", err.c_str());
    std::fflush(stdout);
    return;
  }
  std::string line = "agent start time: " + FormatStartTime(std::chrono::system_clock::now(), SinceProcessStart()) + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    // A failed write reports errno's text; a partial one reports "short write".
    std::string err = n < 0 ? std::string(std::strerror(errno)) : std::string("short write");
    log::ERRORF("[main][catchFatalInfo]  write time info to fatal.log err: write {}: {}\n", path, err);
  }
  close(fd);
}

}  // namespace vexolt::agent
