#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "common/clock.h"
#include "log/log_time.h"
#include "log/rotating_log.h"

namespace vexolt::log {

namespace {

constexpr int64_t kDefaultSizeMiB = 50;
constexpr std::chrono::milliseconds kFlushTimeout{1000};

// The installed logger. Callers hold it by shared_ptr for the length of one call, so a
// replaced logger keeps taking the lines of calls already under way and drains and closes its
// file when the last of them leaves. Never destroyed: threads may log until the process ends.
struct Installed {
  std::mutex mu;                       // guards current (held only to copy or swap it)
  std::shared_ptr<RotatingLog> current;
  std::mutex install_mu;               // serialises installations
  bool shut_down = false;              // no default logger any more; guarded by install_mu
};

Installed& Global() {
  static Installed* const g = new Installed;
  return *g;
}

std::shared_ptr<RotatingLog> Load() {
  Installed& g = Global();
  std::lock_guard lk(g.mu);
  return g.current;
}

std::shared_ptr<RotatingLog> Exchange(std::shared_ptr<RotatingLog> next) {
  Installed& g = Global();
  std::lock_guard lk(g.mu);
  g.current.swap(next);
  return next;
}

// The logger that admitted this thread's current call, handed from Admit to Emit.
thread_local std::shared_ptr<RotatingLog> t_admitted;

int64_t SizeBytes(int64_t mib) {
  if (mib < 1) mib = kDefaultSizeMiB;
  constexpr int64_t kMaxMiB = std::numeric_limits<int64_t>::max() >> 20;
  return mib > kMaxMiB ? std::numeric_limits<int64_t>::max() : mib << 20;
}

absl::StatusOr<std::unique_ptr<RotatingLog>> OpenLogger(const Options& o) {
  RotatingLogSettings s;
  s.dir = o.dir.empty() ? std::string(kDefaultDir) : o.dir;
  s.prefix = o.prefix.empty() ? std::string(kDefaultPrefix) : o.prefix;
  s.suffix = o.suffix.empty() ? std::string(kDefaultSuffix) : o.suffix;
  s.size_bytes = SizeBytes(o.size_mib);
  return RotatingLog::Open(std::move(s), ParseLevel(o.level, /*empty_is_debug=*/true));
}

// Opens the logger of o and makes it the installed one. Called with install_mu held.
absl::Status InstallLocked(const Options& o) {
  auto opened = OpenLogger(o);
  if (!opened.ok()) return opened.status();
  static const bool flush_at_exit = [] { return std::atexit([] { Flush(); }) == 0; }();
  (void)flush_at_exit;
  std::shared_ptr<RotatingLog> old = Exchange(std::shared_ptr<RotatingLog>(std::move(*opened)));
  // `old` drains and closes here unless a call in flight still holds it.
  return absl::OkStatus();
}

[[noreturn]] void FailInit(const absl::Status& status) {
  std::fprintf(stdout, "Init Logger fail: %.*s\n", static_cast<int>(status.message().size()),
               status.message().data());
  std::fflush(stdout);
  std::exit(255);
}

// The installed logger; installs the default one when there is none, unless the process is
// ending (Shutdown), when it gives nullptr.
std::shared_ptr<RotatingLog> Current() {
  std::shared_ptr<RotatingLog> lg = Load();
  if (lg) return lg;
  std::lock_guard lk(Global().install_mu);
  lg = Load();
  if (lg || Global().shut_down) return lg;
  absl::Status st = InstallLocked(Options{});
  if (!st.ok()) FailInit(st);
  return Load();
}

}  // namespace

Level ParseLevel(std::string_view name, bool empty_is_debug) {
  if (name.empty()) return empty_is_debug ? Level::kDebug : Level::kInfo;
  if (name == "DEBUG" || name == "debug") return Level::kDebug;
  if (name == "INFO" || name == "info") return Level::kInfo;
  if (name == "WARN" || name == "warn") return Level::kWarn;
  if (name == "ERROR" || name == "error") return Level::kError;
  return Level::kInfo;
}

absl::Status TryInitLogger(const Options& opts) {
  std::lock_guard lk(Global().install_mu);
  return InstallLocked(opts);
}

void InitLogger(const std::string& logdir, const std::string& logprefix, const std::string& logsuffix,
                int64_t logsize, const std::string& loglevel) {
  absl::Status st = TryInitLogger(Options{logdir, logprefix, logsuffix, logsize, loglevel});
  if (!st.ok()) FailInit(st);
}

void SetLogLevel(std::string_view level) {
  if (std::shared_ptr<RotatingLog> lg = Current()) lg->set_level(ParseLevel(level, /*empty_is_debug=*/false));
}

void Flush() {
  if (std::shared_ptr<RotatingLog> lg = Load()) lg->Flush(kFlushTimeout);
}

void Shutdown() {
  {
    std::lock_guard lk(Global().install_mu);
    Global().shut_down = true;
  }
  Flush();
}

bool Installed() { return Load() != nullptr; }

void ResetForTest() {
  std::shared_ptr<RotatingLog> old;
  {
    std::lock_guard lk(Global().install_mu);
    old = Exchange(nullptr);
    Global().shut_down = false;
  }
  t_admitted.reset();
  old.reset();  // drains and closes unless a call in flight still holds it
}

void SetClockForTest(common::Clock* clock) { detail::SetLogClock(clock); }

namespace internal {

bool Admit(Level level) {
  std::shared_ptr<RotatingLog> lg = Current();
  if (!lg) return false;
  if (level <= Level::kInfo && level < lg->level()) return false;
  lg->Check();
  if (level < lg->level()) return false;
  t_admitted = std::move(lg);
  return true;
}

void Emit(Level level, std::string_view message) {
  std::shared_ptr<RotatingLog> lg = std::move(t_admitted);
  if (!lg) lg = Current();
  if (lg) lg->Write(level, message);
}

}  // namespace internal

void ConsoleWrite(const char* file, int line, std::string_view message) {
  const char* base = std::strrchr(file, '/');
  base = base != nullptr ? base + 1 : file;
  int64_t sec;
  int micro;
  detail::SplitMicros(detail::LogClock().Now(), &sec, &micro);
  const detail::CivilTime c = detail::LocalCivil(sec);
  fmt::memory_buffer buf;
  fmt::format_to(std::back_inserter(buf), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", c.year, c.month, c.day,
                 c.hour, c.minute, c.second, base, line);
  buf.append(message);
  if (message.empty() || message.back() != '\n') buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vexolt::log
