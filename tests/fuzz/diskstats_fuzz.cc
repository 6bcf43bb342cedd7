// Fuzz target: /proc/diskstats text under kernels of each layout and an unreadable release.

#include <chrono>

#include "agent/toolkits/sys/diskstats.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vexolt::fuzz::AsText(data, size);
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  for (std::string_view release : {"3.10.0-1160.el7.x86_64", "4.19.90-2102.2.0.aarch64", "5.10.0-21-amd64", "x"}) {
    (void)vexolt::sys::parseDiskStats(text, release, ts);
  }
  return 0;
}
