#pragma once
// Ending the process after a fatal configuration or address failure.

#include <cstdio>
#include <cstdlib>

namespace vexolt::config {

// Flushes the standard streams and ends the process with code at once. Other threads may
// still be running (a reload or the re-detection task), so no destructors run.
[[noreturn]] inline void ExitProcess(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vexolt::config
