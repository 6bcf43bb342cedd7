// Fuzz target: the output of the `ss -tan` summary. Always exactly the three states.

#include "agent/toolkits/sys/socket_stat.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto states = vexolt::sys::parseSocketStatSummary(vexolt::fuzz::AsText(data, size));
  vexolt::fuzz::Check(states.size() == 3 && states.count("ESTAB") == 1 && states.count("TIME-WAIT") == 1 &&
                          states.count("CLOSE-WAIT") == 1,
                      "states other than ESTAB, TIME-WAIT and CLOSE-WAIT");
  return 0;
}
