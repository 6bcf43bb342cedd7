/*
 * Runs the body on a std::jthread whose stop token goes both to the clock's wait and to the body.
 * Start and Stop serialise on mu_. The thread itself clears running_ when Run returns, so a
 * finished thread stays joinable until the next Start or Stop joins it.
 */
#include "common/periodic_task.h"

#include <pthread.h>

#include <utility>

namespace vexolt::common {

PeriodicTask::PeriodicTask(Clock& clock, Options options, Body body)
    : clock_(clock), options_(std::move(options)), body_(std::move(body)) {}

PeriodicTask::~PeriodicTask() { Stop(); }

void PeriodicTask::Start() {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) {
    if (running_.load()) return;
    // The thread is joinable but running_ is false, so its lambda has already returned and this
    // join only reaps it.
    thread_.join();  // ended by its body; start anew
  }
  running_.store(true);
  const auto first = clock_.Monotonic() + options_.first_delay;
  thread_ = std::jthread([this, first](std::stop_token st) {
    pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
    Run(st, first);
    running_.store(false);
  });
}

void PeriodicTask::RequestStop() {
  std::lock_guard lk(mu_);
  thread_.request_stop();
}

void PeriodicTask::Stop() {
  std::lock_guard lk(mu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::chrono::steady_clock::time_point PeriodicTask::NextDue(std::chrono::steady_clock::time_point due,
                                                            std::chrono::steady_clock::time_point now,
                                                            std::chrono::nanoseconds period) {
  auto next = due + period;
  // For example, with due 0, period 10 and the run ending at 25: next is 10, which is not after
  // 25, so ((25-10)/10)*10 = 10 is added, giving 20. That time has already passed, so the next
  // sleep returns at once.
  if (next <= now) next += ((now - next) / period) * period;
  return next;
}

void PeriodicTask::Run(std::stop_token st, std::chrono::steady_clock::time_point first) {
  auto due = first;
  for (;;) {
    // A false return means the stop token fired during the wait, so the task ends without running
    // the body again.
    if (!clock_.SleepUntil(due, st)) return;
    const bool go_on = body_(st);
    runs_.fetch_add(1);
    if (!go_on || st.stop_requested()) return;
    due = NextDue(due, clock_.Monotonic(), options_.period);
  }
}

}  // namespace vexolt::common
