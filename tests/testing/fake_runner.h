#pragma once
// A command runner with canned answers, recording the command lines it was asked to run.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/plugins/cmd_run.h"

namespace vexolt::testing {

class FakeRunner : public plugins::CommandRunner {
 public:
  // The answer for a command line ("sh -c" line, or the argv joined by single spaces);
  // unknown commands answer with an empty output.
  void Answer(const std::string& line, plugins::CommandOutput out) {
    std::lock_guard lk(mu_);
    answers_[line] = std::move(out);
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }

  plugins::CommandOutput Shell(const std::string& line, std::chrono::milliseconds) override { return Run(line); }
  plugins::CommandOutput Exec(const std::vector<std::string>& argv, std::chrono::milliseconds) override {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return Run(line);
  }

 private:
  plugins::CommandOutput Run(const std::string& line) {
    std::lock_guard lk(mu_);
    seen_.push_back(line);
    auto it = answers_.find(line);
    return it == answers_.end() ? plugins::CommandOutput{} : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, plugins::CommandOutput> answers_;
  std::vector<std::string> seen_;
};

}  // namespace vexolt::testing
