// Fuzz target: /proc/stat text. The input is parsed whole, and its second half is also
// parsed into the sample of its first half, which must give the same sample as a fresh parse.

#include "agent/toolkits/sys/proc_stat.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vexolt::fuzz::AsText(data, size);
  (void)vexolt::sys::parseProcStat(text);
  const std::string_view older = text.substr(0, size / 2);
  const std::string_view newer = text.substr(size / 2);
  vexolt::sys::ProcStat ps = vexolt::sys::parseProcStat(older);
  vexolt::sys::parseProcStatInto(newer, ps);
  vexolt::fuzz::Check(ps == vexolt::sys::parseProcStat(newer), "a sample parsed into an older one differs");
  return 0;
}
