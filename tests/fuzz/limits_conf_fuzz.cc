// Fuzz target: /etc/security/limits.conf. A picked line is always "* hard nofile <value>".

#include "agent/toolkits/sys/open_file_stat.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fields = vexolt::sys::pickSysOpenFileLine(vexolt::fuzz::AsText(data, size), vexolt::sys::kHardNofileAll);
  if (!fields.ok()) return 0;
  vexolt::fuzz::Check(fields->size() == 4 && (*fields)[0] == "*" && (*fields)[1] == "hard" && (*fields)[2] == "nofile",
                      "picked a line other than \"* hard nofile <value>\"");
  return 0;
}
