#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>

namespace vexolt::agent {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

}  // namespace

void SignalWatcher::Start() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Loop(); });
  thread_.detach();  // runs for the life of the process; it only waits in sigwait
}

void SignalWatcher::Loop() {
  pthread_setname_np(pthread_self(), "signals");
  sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    std::unique_lock lk(mu_);
    if (!running_) {
      // Still starting: the signal keeps its default effect.
      lk.unlock();
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    if (received_ == 0) {
      received_ = sig;
      cv_.notify_all();
    }
  }
}

void SignalWatcher::MarkRunning() {
  std::lock_guard lk(mu_);
  running_ = true;
}

int SignalWatcher::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return received_ != 0; });
  return received_;
}

std::string SignalWatcher::Name(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace vexolt::agent
