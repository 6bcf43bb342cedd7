// Fuzz target: /proc/net/dev text, with and without interface prefixes.

#include <string>
#include <vector>

#include "agent/toolkits/sys/net_dev.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> kNone;
  // The same text is parsed with no prefixes and with three prefixes. Both results are dropped, so
  // only crashes count.
  static const std::vector<std::string> kPrefixes = {"eth", "bond", "en"};
  const std::string_view text = vexolt::fuzz::AsText(data, size);
  (void)vexolt::sys::parseNetDev(text, kNone);
  (void)vexolt::sys::parseNetDev(text, kPrefixes);
  return 0;
}
