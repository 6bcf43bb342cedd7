/*
 * Runs the heartbeat task. Start reads the alive interval from the configuration once, turns
 * values below 1 into 60 seconds, and starts a thread named "heartbeat". That thread sleeps one
 * interval on the injected clock, sends a numbered alive signal through the hbs client, and logs
 * the reply or the error. Stop asks the thread to stop and joins it.
 */
#include "agent/cron/heartbeat.h"

#include <pthread.h>

#include "agent/config/config.h"
#include "agent/grpc/call.h"
#include "agent/grpc/heartbeat_alive.h"
#include "common/clock.h"
#include "log/log.h"

namespace vexolt::cron {

Heartbeat::Heartbeat(const config::ConfigStore& cfg, grpc::HbsClient& client, common::Clock& clock)
    : cfg_(cfg), client_(client), clock_(clock) {}

Heartbeat::~Heartbeat() { Stop(); }

void Heartbeat::Start() {
  // Stopping any earlier task first means only one loop ever shares the count and the signal
  // counter.
  Stop();
  int interval = cfg_.Get()->Heartbeat.AliveInterval;
  std::chrono::seconds d(interval < 1 ? 60 : interval);
  task_ = std::jthread([this, d](std::stop_token st) {
    pthread_setname_np(pthread_self(), "heartbeat");
    UpdateHeartbeatAlive(st, d);
  });
}

void Heartbeat::Stop() {
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

void Heartbeat::UpdateHeartbeatAlive(std::stop_token st, std::chrono::seconds d) {
  const int64_t durationNs = std::chrono::nanoseconds(d).count();
  int64_t aliveCount = startCount_;
  while (true) {
    // The reset check comes before the sleep. Started from kAliveCountLimit - 1, the loop sends
    // kAliveCountLimit, then resets to 0, so 1 and 2 follow.
    if (aliveCount >= kAliveCountLimit) {
      log::INFO("[cron][UpdateHeartbeatAlive] Alive count add up for one year,reset aliveCount = 0!");
      aliveCount = 0;
    }
    // A false return means a stop was requested during the sleep, so the loop ends without
    // sending.
    if (!clock_.SleepFor(d, st)) return;
    ++aliveCount;
    auto reply = client_.MineHeartbeatAlive(aliveCount);
    if (!reply.ok()) {
      log::ERRORF("[cron][UpdateHeartbeatAlive] Update heartbeat alive failed in count {}: {}", aliveCount,
                  grpc::ErrText(reply.status()));
    } else {
      log::INFOF("[cron][UpdateHeartbeatAlive] Count {} alive signal got response, timestamp: {}, duration:{}\n",
                 reply->count(), reply->timestamp(), durationNs);
    }
    // Counted after every attempt, failed or not, so a caller can wait for each signal to finish.
    signals_.fetch_add(1);
  }
}

}  // namespace vexolt::cron
