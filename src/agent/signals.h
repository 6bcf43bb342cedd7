#pragma once
// Signals of the running agent.
//
// Stop signals: SIGINT, SIGTERM, SIGQUIT and SIGHUP (a closed terminal or a supervisor's
// "reload" must not kill the agent without its stop lines and spool). Ignored signals:
// SIGUSR1 and SIGUSR2 (one INFO line each) and SIGPIPE (a write to a closed pipe or socket,
// such as standard output read by `head`, fails with EPIPE instead of ending the process).
//
// Start() must run on the main thread before any other thread exists, so that every thread
// inherits the blocked mask and only the watcher receives the signals. Until MarkRunning(),
// a stop signal has its default effect (the process ends by it); afterwards Wait() returns it.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexolt::agent {

enum class SignalAction { kStop, kIgnore };

class SignalWatcher {
 public:
  // Ignores SIGPIPE, blocks the watched signals in the calling thread and starts the
  // watcher thread ("signals").
  void Start();
  // From now on a stop signal is handed to Wait() instead of ending the process.
  void MarkRunning();
  // Waits for a stop signal after MarkRunning(); returns its number.
  int Wait();

  // "interrupt", "terminated", "quit", "hangup", "user defined signal 1", "user defined
  // signal 2"; "signal <n>" for others.
  static std::string Name(int sig);
  // kStop for SIGINT, SIGTERM, SIGQUIT and SIGHUP; kIgnore for SIGUSR1 and SIGUSR2.
  static SignalAction ActionFor(int sig);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  int received_ = 0;
  std::thread thread_;  // lives until the process exits
};

}  // namespace vexolt::agent
