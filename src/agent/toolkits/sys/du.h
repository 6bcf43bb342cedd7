#pragma once
// The size of a directory in whole MiB, as `du -b <dir> | awk '{print int($1/1024/1024)}'`
// prints it.

#include <optional>
#include <string_view>

namespace vexolt::sys {

// The number the command printed, white space around it ignored (absl::SimpleAtod);
// nullopt when the output is not one number.
std::optional<double> parseDuMegabytes(std::string_view output);

}  // namespace vexolt::sys
