// Set-up common to every fuzz target: the agent's log drops its lines (the parsers log at
// ERROR for every bad input; writing them would only fill the disk) and local time is UTC,
// so a run does not depend on the machine's zone.

#include "fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/log.h"

namespace vexolt::fuzz {

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

}  // namespace vexolt::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  vexolt::log::Shutdown();
  return 0;
}
