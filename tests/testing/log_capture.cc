#include "testing/log_capture.h"

#include <filesystem>
#include <stdexcept>

#include "log/log.h"

namespace vexolt::testing {

LogCapture::LogCapture(std::string level) : level_(std::move(level)) { Install(); }

LogCapture::~LogCapture() { log::ResetForTest(); }

void LogCapture::Install() {
  if (!log::TryInitLogger({dir_.path(), "capture_", ".log", 100, level_}).ok()) {
    throw std::runtime_error("the test logger did not start in " + dir_.path());
  }
}

std::string LogCapture::Text() {
  log::ResetForTest();
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
    if (e.is_regular_file()) all += ReadFile(e.path().string());
  }
  Install();
  return all;
}

size_t LogCapture::Count(const std::string& text) {
  std::string all = Text();
  size_t n = 0;
  for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + text.size())) ++n;
  return n;
}

}  // namespace vexolt::testing
