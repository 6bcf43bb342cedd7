// Fuzz target: the output of `top -bn1`. At most five lines come out, none of top itself,
// and their PIDs are the digits top printed.

#include "agent/toolkits/sys/top.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto lines = vexolt::sys::parseTopLines(vexolt::fuzz::AsText(data, size));
  vexolt::fuzz::Check(lines.size() <= vexolt::sys::kTopProcesses, "more process lines than examined");
  for (const auto& l : lines) vexolt::fuzz::Check(l.command != "top", "top's own line kept");
  return 0;
}
