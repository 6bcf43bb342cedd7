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

  // Everything logged so far (the logger is flushed and installed again).
  std::string Text() {
    log::Shutdown();
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      all += testing::ReadFile(e.path().string());
    }
    Install();
    return all;
  }

 private:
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
