#pragma once
// The kernel-log keyword fetcher: asks the hbs server for the keywords as soon as the name
// service can resolve hbs, then every interval, and installs what comes back.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include "common/periodic_task.h"

namespace vexolt::common {
class Clock;
}
namespace vexolt::config {
class KlogConfCache;
}
namespace vexolt::grpc {
class KlogConfClient;
}
namespace vexolt::nameservice {
class NameContainer;
}

namespace vexolt::cron {

class KlogConfFetcher {
 public:
  struct Options {
    std::chrono::seconds interval{300};  // between two calls
    std::chrono::seconds wait_step{3};   // how often an unresolved hbs is looked up again
  };

  // Every argument must outlive the fetcher.
  KlogConfFetcher(const nameservice::NameContainer& names, grpc::KlogConfClient& client,
                  config::KlogConfCache& cache, common::Clock& clock, Options options);
  KlogConfFetcher(const nameservice::NameContainer& names, grpc::KlogConfClient& client,
                  config::KlogConfCache& cache, common::Clock& clock)
      : KlogConfFetcher(names, client, cache, clock, Options{}) {}
  ~KlogConfFetcher();
  KlogConfFetcher(const KlogConfFetcher&) = delete;
  KlogConfFetcher& operator=(const KlogConfFetcher&) = delete;

  // Starts the task ("klog-conf"): it waits until hbs resolves, calls, then calls every
  // interval. Idempotent.
  void Start();
  // Stops and joins the task; a call in progress ends by its deadline. Idempotent.
  void Stop();

  // One call and install. A failure is logged at ERROR when it starts a streak of failures
  // (later ones of the streak at DEBUG); the first success after a streak is logged at INFO.
  // Returns true when the call succeeded.
  bool FetchOnce();

  // Calls made so far, successful or not.
  int64_t Calls() const { return calls_.load(); }
  // Runs of the task's body so far (tests).
  int64_t TicksForTest() const { return ticks_.load(); }

 private:
  bool Tick(std::stop_token st);

  const nameservice::NameContainer& names_;
  grpc::KlogConfClient& client_;
  config::KlogConfCache& cache_;
  common::Clock& clock_;
  const Options options_;
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> ticks_{0};
  // Used by the task's thread only (and by FetchOnce callers in tests, never both at once).
  bool failing_ = false;
  bool waiting_logged_ = false;
  std::optional<std::chrono::steady_clock::time_point> next_;
  std::unique_ptr<common::PeriodicTask> task_;
};

}  // namespace vexolt::cron
