// Fuzz target: /proc/meminfo text.

#include "agent/toolkits/sys/meminfo.h"
#include "fuzz/fuzz_common.h"

// No property is checked: the parse runs only so that crashes surface.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vexolt::sys::parseMemInfo(vexolt::fuzz::AsText(data, size));
  return 0;
}
