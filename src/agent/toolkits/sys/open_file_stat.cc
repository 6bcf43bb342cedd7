/*
 * Picks one line from a small system file and returns its white-space fields. getSysOpenFileStat
 * reads the whole file and passes the text to pickSysOpenFileLine, which chooses the line by mode.
 */
#include "agent/toolkits/sys/open_file_stat.h"

#include <absl/status/status.h>

#include "agent/toolkits/sys/text.h"
#include "common/file.h"

namespace vexolt::sys {
namespace {

absl::Status BadMode() { return absl::InvalidArgumentError("bad mode"); }

std::vector<std::string> ToStrings(const std::vector<std::string_view>& fields) {
  // Copies are needed because the views point into text that getSysOpenFileStat owns and drops on
  // return.
  return {fields.begin(), fields.end()};
}

}  // namespace

absl::StatusOr<std::vector<std::string>> pickSysOpenFileLine(std::string_view text, int mode) {
  if (mode == kFirstLine) {
    if (text.empty()) return BadMode();
    return ToStrings(SplitFields(NextLine(text)));
  }
  if (mode != kHardNofileAll) return BadMode();
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    SplitFields(NextLine(text), fields);
    // Requiring exactly four fields is what rejects trailing comments; the first matching line is
    // returned and later ones are ignored.
    if (fields.size() == 4 && fields[0] == "*" && fields[1] == "hard" && fields[2] == "nofile") {
      return ToStrings(fields);
    }
  }
  return BadMode();
}

absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  auto text = file::ToString(path);
  if (!text.ok()) return text.status();
  return pickSysOpenFileLine(*text, mode);
}

}  // namespace vexolt::sys
