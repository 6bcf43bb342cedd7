/*
 * Reads the kernel's memory summary under the host's proc root and picks seven sizes out of it
 * into a Mem. MemInfo only chains the read and the parse. parseMemInfo walks the text line by line
 * and looks each key up in kWant, whose member pointers say which Mem field a value is stored in.
 */
#include "agent/toolkits/sys/meminfo.h"

#include <vector>

#include "agent/toolkits/sys/text.h"
#include "common/file.h"

namespace vexolt::sys {
namespace {

// The wanted keys (WANT) and where each goes.
struct Wanted {
  std::string_view key;
  uint64_t Mem::*field;
};
constexpr Wanted kWant[] = {
    {"Buffers:", &Mem::Buffers},           {"Cached:", &Mem::Cached},
    {"MemTotal:", &Mem::MemTotal},         {"MemFree:", &Mem::MemFree},
    {"MemAvailable:", &Mem::MemAvailable}, {"SwapTotal:", &Mem::SwapTotal},
    {"SwapFree:", &Mem::SwapFree},
};

}  // namespace

absl::StatusOr<std::string> readMemInfo(const common::HostPaths& paths) {
  return file::ToString(paths.Proc("meminfo"));
}

Mem parseMemInfo(std::string_view text) {
  Mem m;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    SplitFields(NextLine(text), fields);
    if (fields.size() != 3) continue;
    for (const Wanted& w : kWant) {
      if (fields[0] != w.key) continue;
      // A value that does not parse leaves any earlier value of that key in place.
      if (auto v = ParseUint(fields[1]); v.ok()) m.*w.field = *v;
      break;
    }
  }
  // Example: SwapTotal 2097152 and SwapFree 1572864 give 524288.
  m.SwapUsed = m.SwapTotal - m.SwapFree;
  return m;
}

absl::StatusOr<Mem> MemInfo(const common::HostPaths& paths) {
  auto text = readMemInfo(paths);
  if (!text.ok()) return text.status();
  return parseMemInfo(*text);
}

}  // namespace vexolt::sys
