// Fuzz target: the output of the `du` size command.

#include "agent/toolkits/sys/du.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vexolt::sys::parseDuMegabytes(vexolt::fuzz::AsText(data, size));
  return 0;
}
