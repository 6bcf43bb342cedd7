#pragma once
// The heartbeat task: every alive interval one alive signal to hbs carrying a running count
// (1 and up, back to 1 after 518400 signals).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vexolt::common {
class Clock;
}
namespace vexolt::config {
class ConfigStore;
}
namespace vexolt::grpc {
class HbsClient;
}

namespace vexolt::cron {

// Count after which the alive count starts again (360 days at one signal a minute).
inline constexpr int64_t kAliveCountLimit = 518400;

class Heartbeat {
 public:
  // Every argument must outlive the task.
  Heartbeat(const config::ConfigStore& cfg, grpc::HbsClient& client, common::Clock& clock);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // Starts UpdateHeartbeatAlive; the interval is read once here. The first signal follows
  // one interval after the start.
  void Start();
  // Stops and joins the task (a call in progress ends by its deadline). Safe to call twice.
  void Stop();

  // The count the task starts from (tests of the yearly reset); call before Start().
  void SetStartCountForTest(int64_t count) { startCount_ = count; }
  // Number of alive signals finished so far, successful or not (tests).
  int64_t SignalsForTest() const { return signals_.load(); }

 private:
  void UpdateHeartbeatAlive(std::stop_token st, std::chrono::seconds d);

  const config::ConfigStore& cfg_;
  grpc::HbsClient& client_;
  common::Clock& clock_;
  int64_t startCount_ = 0;
  std::atomic<int64_t> signals_{0};
  std::jthread task_;
};

}  // namespace vexolt::cron
