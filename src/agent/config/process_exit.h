#pragma once
// Ending the process after a fatal configuration or address failure.

#include <cstdio>
#include <cstdlib>

#include "log/log.h"

namespace vexolt::config {

// Writes the agent's log lines logged so far (log::Shutdown, at most a second), flushes the
// standard streams and ends the process with code at once. Other threads may still be
// running (a reload or the re-detection task), so no destructors run.
[[noreturn]] inline void ExitProcess(int code) {
  log::Shutdown();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vexolt::config
