#pragma once
// Sends the agent's log into a temporary directory for the life of the object, and reads it
// back for assertions.

#include <cstddef>
#include <string>

#include "testing/temp_dir.h"

namespace vexolt::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string level = "DEBUG");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far. The logger is drained and installed again, so call it while
  // nothing else logs: a line logged during the switch goes to the default logger.
  std::string Text();
  // Occurrences of text in the log so far.
  size_t Count(const std::string& text);
  const std::string& dir() const { return dir_.path(); }

 private:
  void Install();

  TempDir dir_;
  std::string level_;
};

}  // namespace vexolt::testing
