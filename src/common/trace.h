#pragma once
// A small recorder of the agent's own task events (collection cycles, sends, spool writes,
// resends) for the execution trace of the profiling routes. A Span placed in a function
// costs one relaxed atomic load while no trace runs; while one runs, it records its name,
// thread, start and duration into a bounded buffer (events past the bound are dropped and
// counted). At most one trace runs at a time.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <absl/status/status.h>

namespace vexolt::trace {

inline constexpr size_t kDefaultCapacity = 1'000'000;

struct Event {
  std::string name;
  std::string cat;
  int64_t start_ns = 0;  // monotonic, relative to the start of the trace
  int64_t dur_ns = 0;
  int tid = 0;
};

struct Capture {
  std::vector<Event> events;
  uint64_t dropped = 0;    // spans that ended while the buffer was full
  int64_t duration_ns = 0; // length of the recording window
};

namespace internal {
extern std::atomic<bool> g_active;
int64_t NowNs();
void Record(std::string_view name, std::string_view cat, int64_t start_ns, int64_t end_ns);
}  // namespace internal

// True while a trace records.
inline bool Active() { return internal::g_active.load(std::memory_order_relaxed); }

// Marks the lifetime of one task event. name and cat must outlive the span.
class Span {
 public:
  explicit Span(std::string_view name, std::string_view cat = "agent") {
    if (Active()) {
      name_ = name;
      cat_ = cat;
      start_ns_ = internal::NowNs();
    }
  }
  ~Span() {
    if (start_ns_ >= 0) internal::Record(name_, cat_, start_ns_, internal::NowNs());
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::string_view name_;
  std::string_view cat_;
  int64_t start_ns_ = -1;
};

// Starts recording; FailedPrecondition when a trace already runs.
absl::Status Start(size_t capacity = kDefaultCapacity);
// Ends the running trace and hands over what it recorded (empty when none ran).
Capture Stop();

// The capture as Chrome trace-event JSON ({"traceEvents":[...]}, complete events "X" with
// times in microseconds, plus thread-name metadata), which chrome://tracing and Perfetto open.
std::string ToChromeJson(const Capture& c, int pid);

}  // namespace vexolt::trace
