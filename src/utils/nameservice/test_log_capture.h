#pragma once
// Test helper: sends the agent's log into a temporary directory and reads it back.

#include <filesystem>
#include <string>

#include "log/log.h"
#include "testing/temp_dir.h"

namespace vexolt::nameservice {

class LogCaptureForTest {
 public:
  LogCaptureForTest() { Install(); }
  ~LogCaptureForTest() { log::Shutdown(); }
  LogCaptureForTest(const LogCaptureForTest&) = delete;
  LogCaptureForTest& operator=(const LogCaptureForTest&) = delete;

  // Everything logged so far (the logger is flushed and installed again). Call it while
  // nothing else logs: a line logged during the switch goes to the default logger.
  std::string Text() {
    log::Shutdown();
    std::string all = Peek();
    Install();
    return all;
  }

 private:
  std::string Peek() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      all += testing::ReadFile(e.path().string());
    }
    return all;
  }

  void Install() {
    log::Options opts;
    opts.dir = dir_.path();
    opts.prefix = "capture_";
    opts.suffix = ".log";
    opts.size_mib = 50;
    opts.level = "DEBUG";
    (void)log::TryInitLogger(opts);
  }

  testing::TempDir dir_;
};

}  // namespace vexolt::nameservice
