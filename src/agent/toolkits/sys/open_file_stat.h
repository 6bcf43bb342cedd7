#pragma once
// Picking one line of the file-handle files (/proc/sys/fs/file-nr, /proc/sys/fs/file-max)
// and of /etc/security/limits.conf.

#include <absl/status/statusor.h>

#include <string>
#include <string_view>
#include <vector>

namespace vexolt::sys {

// Which line getSysOpenFileStat picks.
inline constexpr int kFirstLine = 0;      // the first line
inline constexpr int kHardNofileAll = 1;  // the first line that is exactly "* hard nofile <value>"

// The white-space fields of the line that mode picks from text. Errors, all "bad mode": an
// empty text (mode 0), no line of the form "*", "hard", "nofile", value in exactly four
// fields (mode 1; a commented line or one with a trailing comment does not count), any
// other mode. The first line may have no fields at all (an empty first line).
absl::StatusOr<std::vector<std::string>> pickSysOpenFileLine(std::string_view text, int mode);

// The fields of the line that mode picks from the file at path; the open/read error
// ("open <path>: <reason>") or pickSysOpenFileLine's error.
absl::StatusOr<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

}  // namespace vexolt::sys
