#pragma once
// For the pipeline's tests: the agent's log written to a temporary directory and read back.

#include <filesystem>
#include <stdexcept>
#include <string>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace vexolt::cache {

// The agent's log in a temporary directory for the lifetime of the object.
class TestLog {
 public:
  explicit TestLog(const std::string& level = "DEBUG") : level_(level) { Open(); }
  ~TestLog() { log::Shutdown(); }
  // Everything logged so far.
  std::string Text() {
    log::Shutdown();
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (e.is_regular_file()) all += testing::ReadFile(e.path().string());
    }
    Open();
    return all;
  }
  // Occurrences of text in the log.
  size_t Count(const std::string& text) {
    std::string all = Text();
    size_t n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + text.size())) ++n;
    return n;
  }

 private:
  void Open() {
    if (!log::TryInitLogger({dir_.path(), "agent_", ".log", 100, level_}).ok()) {
      throw std::runtime_error("logger did not start");
    }
  }
  testing::TempDir dir_;
  std::string level_;
};

}  // namespace vexolt::cache
