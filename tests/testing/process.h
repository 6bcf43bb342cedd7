#pragma once
// Runs a built program as a child process for end-to-end tests: standard output and error
// go to files, the child gets its own process group, waits are bounded.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexolt::testing {

class Process {
 public:
  // Starts argv[0] with the given arguments in directory cwd ("" = current).
  Process(std::vector<std::string> argv, const std::string& cwd = "");
  ~Process();  // kills the group if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Sends SIGSTOP and waits (bounded) until every thread of the child has stopped: the
  // signal alone only asks, and a busy thread can go on for a while. True when stopped.
  bool Freeze(std::chrono::milliseconds timeout);
  // Waits up to timeout for the exit; true when it ended. exit_code() is the status or
  // 128 + signal number.
  bool Wait(std::chrono::milliseconds timeout);
  int exit_code() const { return exit_code_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output or error contains text (bounded).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout);

 private:
  enum class Change { kNone, kStopped, kExited };
  // Waits (bounded) until the child ends, or with stops also until it stops; records an exit.
  Change WaitForChange(std::chrono::milliseconds timeout, bool stops);

  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  std::string out_path_;
  std::string err_path_;
};

// Runs to completion (bounded) and returns the process for inspection.
struct RunResult {
  int exit_code;
  std::string out;
  std::string err;
};
RunResult RunProgram(std::vector<std::string> argv, const std::string& cwd = "",
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The agent's own log files (default prefix "tessaro_") in logdir, concatenated; "" when
// there are none.
std::string AgentLog(const std::string& logdir);

}  // namespace vexolt::testing
