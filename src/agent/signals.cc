/*
 * Routes process signals through one dedicated thread. Start blocks the watched set in the calling
 * thread before creating the watcher, so threads created after it inherit the mask, and Loop
 * collects each signal with sigwait. User signals are logged and dropped; a stop signal before
 * MarkRunning is raised again with its default action, and after it the first one is stored for
 * Wait under mu_ and cv_.
 */
#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>

#include "log/log.h"

namespace vexolt::agent {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&set, sig);
  return set;
}

}  // namespace

SignalAction SignalWatcher::ActionFor(int sig) {
  // Any other number, even one outside the watched set, maps to kStop.
  return sig == SIGUSR1 || sig == SIGUSR2 ? SignalAction::kIgnore : SignalAction::kStop;
}

void SignalWatcher::Start() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = WatchedSignals();
  // sigwait needs the signals blocked, and blocking before the thread is created gives the watcher
  // the same mask.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Loop(); });
  thread_.detach();  // runs for the life of the process; it only waits in sigwait
}

void SignalWatcher::Loop() {
  pthread_setname_np(pthread_self(), "signals");
  sigset_t set = WatchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (ActionFor(sig) == SignalAction::kIgnore) {
      // Into the agent's log once it has one; before that (early start-up) on the console.
      if (log::Installed()) {
        log::INFOF("[main] ignore signal: {}", Name(sig));
      } else {
        VEXOLT_CONSOLE("[main] ignore signal: {}", Name(sig));
      }
      continue;
    }
    std::unique_lock lk(mu_);
    if (!running_) {
      // Still starting: the signal keeps its default effect.
      lk.unlock();
      // Restores the default, unblocks the signal in this thread only and raises it here, so its
      // default action ends the process.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
      continue;
    }
    // Only the first stop signal is kept, so Wait returns that one even if others follow.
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
  // The predicate also covers a signal stored before Wait began and spurious wakeups.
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
    case SIGHUP:
      return "hangup";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace vexolt::agent
