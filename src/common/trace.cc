/*
 * Keeps one process-wide recorder behind a mutex. Start resets its buffer and sets the origin
 * time, each Span destructor calls Record to append an event relative to that origin, and Stop
 * swaps the buffer out into a Capture. g_active mirrors the recorder's flag outside the lock so
 * that spans can skip all work with one relaxed load.
 */
#include "common/trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vexolt::trace {
namespace internal {
std::atomic<bool> g_active{false};
}  // namespace internal

namespace {

struct Recorder {
  std::mutex mu;
  bool active = false;
  int64_t origin_ns = 0;
  size_t capacity = 0;
  std::vector<Event> events;
  uint64_t dropped = 0;
};

Recorder& TheRecorder() {
  static Recorder* r = new Recorder();  // never destroyed: spans may end during exit
  return *r;
}

int ThreadId() {
  // This is the kernel thread id, fetched once per thread, and it matches the directory names
  // under /proc/self/task that ThreadName reads.
  thread_local int tid = static_cast<int>(::syscall(SYS_gettid));
  return tid;
}

std::string ThreadName(int tid) {
  std::ifstream in(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

namespace internal {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Record(std::string_view name, std::string_view cat, int64_t start_ns, int64_t end_ns) {
  const int tid = ThreadId();
  Recorder& r = TheRecorder();
  std::lock_guard lk(r.mu);
  // The locked flag, not g_active, decides here, so a span ending after Stop is dropped. The
  // origin check drops spans begun before this Start, which would otherwise get negative start
  // times.
  if (!r.active || start_ns < r.origin_ns) return;  // began before this trace
  if (r.events.size() >= r.capacity) {
    ++r.dropped;
    return;
  }
  r.events.push_back(Event{std::string(name), std::string(cat), start_ns - r.origin_ns,
                           end_ns - start_ns, tid});
}

}  // namespace internal

absl::Status Start(size_t capacity) {
  Recorder& r = TheRecorder();
  std::lock_guard lk(r.mu);
  if (r.active) return absl::FailedPreconditionError("a trace is already running");
  r.active = true;
  r.origin_ns = internal::NowNs();
  r.capacity = capacity;
  r.events.clear();
  r.dropped = 0;
  internal::g_active.store(true, std::memory_order_relaxed);
  return absl::OkStatus();
}

Capture Stop() {
  Recorder& r = TheRecorder();
  std::lock_guard lk(r.mu);
  Capture c;
  if (!r.active) return c;
  r.active = false;
  internal::g_active.store(false, std::memory_order_relaxed);
  c.events.swap(r.events);
  c.dropped = r.dropped;
  c.duration_ns = internal::NowNs() - r.origin_ns;
  return c;
}

std::string ToChromeJson(const Capture& c, int pid) {
  nlohmann::json events = nlohmann::json::array();
  std::set<int> tids;
  for (const Event& e : c.events) {
    tids.insert(e.tid);
    // Chrome's format counts time in microseconds, so a start_ns of 1500 becomes ts 1.5, and the
    // double keeps the sub-microsecond part.
    events.push_back({{"name", e.name},
                      {"cat", e.cat},
                      {"ph", "X"},
                      {"ts", static_cast<double>(e.start_ns) / 1000.0},
                      {"dur", static_cast<double>(e.dur_ns) / 1000.0},
                      {"pid", pid},
                      {"tid", e.tid}});
  }
  for (int tid : tids) {
    std::string name = ThreadName(tid);
    if (name.empty()) continue;  // the thread has ended
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", pid}, {"tid", tid},
                      {"args", {{"name", name}}}});
  }
  nlohmann::json doc = {{"traceEvents", std::move(events)},
                        {"displayTimeUnit", "ms"},
                        {"otherData",
                         {{"dropped_events", c.dropped},
                          {"window_us", c.duration_ns / 1000}}}};
  // With the replace handler, invalid UTF-8 in names or thread names is replaced instead of making
  // dump throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vexolt::trace
