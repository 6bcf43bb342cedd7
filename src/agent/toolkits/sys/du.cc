/*
 * Parses the number the du pipeline printed, trimming surrounding white space, into a double or
 * nullopt.
 */
#include "agent/toolkits/sys/du.h"

#include <absl/strings/ascii.h>
#include <absl/strings/numbers.h>

namespace vexolt::sys {

std::optional<double> parseDuMegabytes(std::string_view output) {
  double volume = 0;
  if (!absl::SimpleAtod(absl::StripAsciiWhitespace(absl::string_view(output.data(), output.size())), &volume)) return std::nullopt;
  return volume;
}

}  // namespace vexolt::sys
