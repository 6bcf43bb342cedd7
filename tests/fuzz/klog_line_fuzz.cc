// Fuzz target: a line of the system log as the kernel-log monitor reads it, and the keyword
// search on its message.

#include <chrono>
#include <vector>

#include "agent/config/klog_conf.h"
#include "agent/toolkits/sys/klog.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<vexolt::config::KlogConf> kKeywords = {
      {1, "Out of memory", "", "oom"},
      {2, "I/O error, dev \\w+, sector \\d+", "", "io"},
      {3, "(?i)call trace", "", "trace"},
  };
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto info = vexolt::sys::analysisKlogString(vexolt::fuzz::AsText(data, size), now);
  if (!info) return 0;
  vexolt::fuzz::Check(info->facility == "kernel", "a line of another program taken as kernel");
  vexolt::fuzz::Check(info->timeStamp <= 1700000000 + 86400, "a header time more than a day ahead");
  (void)vexolt::sys::errorKeywordMatch(info->message, kKeywords);
  return 0;
}
