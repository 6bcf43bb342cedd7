// Fuzz target: /proc/stat text.

#include "agent/toolkits/sys/proc_stat.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vexolt::sys::parseProcStat(vexolt::fuzz::AsText(data, size));
  return 0;
}
