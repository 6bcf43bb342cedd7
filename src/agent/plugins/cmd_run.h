#pragma once
// Running external commands with a time limit.
//
// A command is started with posix_spawn as the leader of a new process group, with the
// default disposition of every signal (SIGPIPE included, which the agent ignores), an empty
// signal mask, standard input from /dev/null and its standard output (and, if asked, its
// standard error) captured in memory. CmdRunWithTimeout waits for its end and for the end of
// its output, and kills the whole group with SIGKILL when the time-out expires first. Every
// child is reaped: a killed one right after the kill, or, if it does not die at once (stuck
// in the kernel), by a later call of the runner.
//
// No thread is started: the calling thread reads the output and waits, bounded by the
// time-out.

#include <absl/status/status.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vexolt::plugins {

// Output kept beyond this is dropped (with one WARN line per command), so a runaway command
// cannot exhaust the agent's memory.
inline constexpr size_t kMaxCommandOutput = 16 << 20;

struct CmdOptions {
  bool capture_stderr = false;  // otherwise standard error goes to /dev/null
  size_t max_output = kMaxCommandOutput;
};

// A started process and its captured output.
class Cmd {
 public:
  using Options = CmdOptions;

  // Starts argv[0], looked up on PATH when it holds no "/". A start that fails is not an
  // error here: the wait reports it, as the wait of a process that never ran.
  static std::unique_ptr<Cmd> Start(std::vector<std::string> argv, Options opts = {});
  // "sh" "-c" line.
  static std::unique_ptr<Cmd> Shell(const std::string& line, Options opts = {});

  ~Cmd();  // a process never waited for is killed with its group and reaped
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  pid_t pid() const { return pid_; }              // -1 when the start failed
  const std::string& path() const { return path_; }  // the program started ("/usr/bin/sh")
  const std::string& output() const { return out_; }
  std::string TakeOutput() { return std::move(out_); }
  bool truncated() const { return truncated_; }

 private:
  friend struct CmdRunner;
  Cmd() = default;

  std::vector<std::string> argv_;
  Options opts_;
  std::string path_;
  pid_t pid_ = -1;
  int out_fd_ = -1;  // read end of the output pipe; -1 once it reached its end
  absl::Status start_error_;
  bool waited_ = false;
  std::string out_;
  bool truncated_ = false;
};

struct CmdResult {
  absl::Status err;  // exit status other than 0 ("exit status 1", "signal: killed"), a failed start, or a failed kill
  bool timedOut = false;
};

// Waits for cmd to end and its output to be read, at most timeout. Ended in time: the
// outcome, timedOut false. Otherwise the group is sent SIGKILL ("[plugins][CmdRunWithTimeout]
// timeout, process:<path> will be killed,jobid:<jobId>" at WARN), the partial output is to be
// discarded, and the result is timedOut true with the error of the kill, if it failed.
// Call once per Cmd. Any thread; calls for different commands may run at the same time.
CmdResult CmdRunWithTimeout(Cmd& cmd, std::chrono::milliseconds timeout, int64_t jobId);

// A random job id in [0, 999] for the log lines of one run.
int64_t NewJobId();

// What the collectors use to run their commands; tests substitute canned answers.
struct CommandOutput {
  absl::Status err;
  bool timedOut = false;
  std::string out;  // only when err is ok and timedOut is false
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // "sh -c line", standard output captured.
  virtual CommandOutput Shell(const std::string& line, std::chrono::milliseconds timeout) = 0;
  // argv run directly, without a shell.
  virtual CommandOutput Exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) = 0;
};

// Runs real processes through Cmd and CmdRunWithTimeout.
class SystemCommandRunner : public CommandRunner {
 public:
  CommandOutput Shell(const std::string& line, std::chrono::milliseconds timeout) override;
  CommandOutput Exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override;
};

// Children killed at a time-out that had not died yet; reaped by later runs. For tests.
size_t PendingReapsForTest();

}  // namespace vexolt::plugins
