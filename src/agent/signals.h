#pragma once
// Termination signals (SIGINT, SIGTERM, SIGQUIT).
//
// Block() must run on the main thread before any other thread exists, so that every thread
// inherits the blocked mask and only the watcher receives the signals. Until MarkRunning(),
// a signal has its default effect (the process ends by it); afterwards Wait() returns it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vexolt::agent {

class SignalWatcher {
 public:
  // Blocks the three signals in the calling thread and starts the watcher thread.
  void Start();
  // From now on a signal is handed to Wait() instead of ending the process.
  void MarkRunning();
  // Waits for a signal after MarkRunning(); returns its number.
  int Wait();

  // "interrupt", "terminated" or "quit".
  static std::string Name(int sig);

 private:
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  int received_ = 0;
  std::thread thread_;  // lives until the process exits
};

}  // namespace vexolt::agent
