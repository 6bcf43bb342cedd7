// Fuzz target: /proc/loadavg text.

#include "agent/toolkits/sys/loadavg.h"
#include "fuzz/fuzz_common.h"

// Only a crash or sanitizer report counts here, because the parsed result is dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vexolt::sys::parseLoadAvg(vexolt::fuzz::AsText(data, size));
  return 0;
}
