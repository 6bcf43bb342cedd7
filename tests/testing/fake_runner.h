#pragma once
// A command runner with canned answers, recording the command lines it was asked to run and
// their time-outs.

#include <absl/status/status.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/plugins/cmd_run.h"

namespace vexolt::testing {

inline plugins::CommandOutput Out(std::string text) { return {absl::OkStatus(), false, std::move(text)}; }
inline plugins::CommandOutput Failed(std::string err) { return {absl::UnknownError(std::move(err)), false, {}}; }
inline plugins::CommandOutput TimedOut() { return {absl::OkStatus(), true, {}}; }

class FakeRunner : public plugins::CommandRunner {
 public:
  FakeRunner() = default;
  // Every command gets this answer.
  explicit FakeRunner(plugins::CommandOutput every) : every_(std::move(every)) {}

  // Answers by command line ("sh -c" line, or the argv joined by single spaces). Set them
  // before the runner is used; seen and timeouts are read once the calls are done (or
  // through Seen() while they run).
  std::map<std::string, plugins::CommandOutput> answers;
  std::vector<std::string> seen;
  std::vector<std::chrono::milliseconds> timeouts;
  // An unknown command: an empty output, or the failure of a missing program.
  bool unknown_fails = false;

  void Answer(const std::string& line, plugins::CommandOutput out) { answers[line] = std::move(out); }
  std::vector<std::string> Seen() const {
    std::lock_guard lk(mu_);
    return seen;
  }

  plugins::CommandOutput Shell(const std::string& line, std::chrono::milliseconds timeout) override {
    return Run(line, timeout);
  }
  plugins::CommandOutput Exec(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return Run(line, timeout);
  }

 private:
  plugins::CommandOutput Run(const std::string& line, std::chrono::milliseconds timeout) {
    std::lock_guard lk(mu_);
    seen.push_back(line);
    timeouts.push_back(timeout);
    if (every_) return *every_;
    auto it = answers.find(line);
    if (it != answers.end()) return it->second;
    return unknown_fails ? Failed("exit status 127") : plugins::CommandOutput{};
  }

  mutable std::mutex mu_;
  std::optional<plugins::CommandOutput> every_;
};

}  // namespace vexolt::testing
