// Fuzz target: the first line of /proc/sys/fs/file-nr (and file-max).

#include "agent/toolkits/sys/open_file_stat.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vexolt::sys::pickSysOpenFileLine(vexolt::fuzz::AsText(data, size), vexolt::sys::kFirstLine);
  return 0;
}
