/*
 * Keeps the kernel-log keyword cache filled from the hbs server on a background PeriodicTask.
 * Start builds the task, whose body runs Tick on each wake-up; Tick holds back until the name
 * service first resolves "heartbeatns", then calls FetchOnce and sets the next call one interval
 * later on the monotonic clock. FetchOnce resolves hbs again, asks the client and hands any answer
 * to the cache, choosing log levels from the failing_ streak flag. failing_, waiting_logged_ and
 * next_ belong to the task's thread, while the atomic counters can be read from any thread.
 */
#include "agent/cron/klog_conf_fetch.h"

#include <algorithm>
#include <string>

#include "agent/config/klog_conf.h"
#include "agent/grpc/call.h"
#include "agent/grpc/grpc_cache.h"
#include "agent/grpc/klog_conf.h"
#include "common/clock.h"
#include "log/log.h"
#include "utils/nameservice/name_container.h"

namespace vexolt::cron {

KlogConfFetcher::KlogConfFetcher(const nameservice::NameContainer& names, grpc::KlogConfClient& client,
                                 config::KlogConfCache& cache, common::Clock& clock, Options options)
    : names_(names), client_(client), cache_(cache), clock_(clock), options_(options) {}

KlogConfFetcher::~KlogConfFetcher() { Stop(); }

void KlogConfFetcher::Start() {
  if (task_ == nullptr) {
    // The task wakes every wait_step, floored at one second, and Tick alone decides whether a
    // wake-up calls hbs; with wait_step 3s and interval 300s that is about 100 wake-ups per call.
    const auto step = std::max(options_.wait_step, std::chrono::seconds(1));
    // Built only on the first Start; a later Start reuses this task and only calls its Start
    // again.
    task_ = std::make_unique<common::PeriodicTask>(
        clock_, common::PeriodicTask::Options{.name = "klog-conf", .period = step},
        [this](std::stop_token st) {
          const bool go_on = Tick(st);
          // Counted after Tick returns, so a test that sees the count grow knows that run's
          // effects are complete.
          ticks_.fetch_add(1);
          return go_on;
        });
  }
  task_->Start();
}

void KlogConfFetcher::Stop() {
  if (task_ != nullptr) task_->Stop();
}

bool KlogConfFetcher::Tick(std::stop_token st) {
  // A requested stop makes the body return false without calling hbs.
  if (st.stop_requested()) return false;
  if (next_) {
    // After the first call, resolution is no longer checked here: FetchOnce checks it, and a
    // failed call still waits a whole interval.
    if (clock_.Monotonic() < *next_) return true;
  } else if (auto addrs = grpc::GetAllServiceAddr(names_, "heartbeatns"); !addrs.ok()) {
    // Start-up: the first call waits until the name service knows an hbs server.
    if (!waiting_logged_) {
      log::DEBUGF("[cron][KlogConfFetch] waiting for an hbs server in the name service: {}",
                  grpc::ErrText(addrs.status()));
      // Never reset, so the wait is logged at most once per fetcher.
      waiting_logged_ = true;
    }
    return true;
  }
  FetchOnce();
  // Counted from when the call ended, success or not: a call ending at T+2s with a 300s interval
  // makes the next one due at T+302s.
  next_ = clock_.Monotonic() + options_.interval;
  return true;
}

bool KlogConfFetcher::FetchOnce() {
  // Counted before the outcome is known, so a failed name lookup counts as a call too.
  calls_.fetch_add(1);
  absl::Status err;
  if (auto addrs = grpc::GetAllServiceAddr(names_, "heartbeatns"); !addrs.ok()) {
    err = addrs.status();
  } else if (auto resp = client_.KernelLogConf(); !resp.ok()) {
    err = resp.status();
  } else {
    const int n = cache_.UpdateKlogConfCache(*resp);
    // failing_ still holds the previous outcome here, so only the first success after a streak is
    // logged at INFO.
    if (failing_) {
      log::INFOF("[cron][KlogConfFetch] kernel-log keywords fetched again from hbs, {} installed", n);
    } else {
      log::DEBUGF("[cron][KlogConfFetch] kernel-log keywords fetched from hbs, {} installed", n);
    }
    failing_ = false;
    return true;
  }
  // A lookup failure and an RPC failure share one streak; only its first failure is logged at
  // ERROR.
  if (!failing_) {
    log::ERRORF("[cron][KlogConfFetch] fetching the kernel-log keywords from hbs failed, keeping the installed "
                "ones (next try in {}s): {}",
                options_.interval.count(), grpc::ErrText(err));
  } else {
    log::DEBUGF("[cron][KlogConfFetch] fetching the kernel-log keywords from hbs failed again: {}",
                grpc::ErrText(err));
  }
  failing_ = true;
  return false;
}

}  // namespace vexolt::cron
