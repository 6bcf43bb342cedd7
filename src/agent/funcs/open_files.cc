/*
 * Collects open-file-handle gauges for a host. ReadValue reads one field of one line from a file
 * under the host's paths and parses it as a float; on any failure it logs and gives nothing.
 * OpenFileNum makes three such reads in a fixed order and returns nothing after the first failure.
 * It then takes the smaller of the two limits as the maximum and emits used, used/max and max.
 * OpenFileCollector binds OpenFileNum to the env's paths for the collector table.
 */
#include "agent/funcs/open_files.h"

#include <absl/status/status.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/toolkits/sys/open_file_stat.h"
#include "agent/toolkits/sys/text.h"
#include "log/log.h"

namespace vexolt::funcs {
namespace {

// The field at index of the line that mode picks from path, parsed as a float. Logs
// read_failed or parse_failed (each with one {} for the error text) and gives nothing on
// failure.
std::optional<double> ReadValue(const std::string& path, int mode, size_t index,
                                fmt::format_string<std::string> read_failed,
                                fmt::format_string<std::string> parse_failed) {
  auto fields = sys::getSysOpenFileStat(path, mode);
  // A line with no more than index fields becomes a read error, so the [index] access below never
  // runs past the end; its message is then logged through read_failed.
  if (fields.ok() && fields->size() <= index) fields = absl::InvalidArgumentError("empty line");
  if (!fields.ok()) {
    log::ERRORF(read_failed, std::string(fields.status().message()));
    return std::nullopt;
  }
  auto v = sys::ParseFloat((*fields)[index]);
  if (!v.ok()) {
    log::ERRORF(parse_failed, std::string(v.status().message()));
    return std::nullopt;
  }
  return *v;
}

}  // namespace

MetricList OpenFileNum(const common::HostPaths& paths) {
  const auto used = ReadValue(paths.Proc("sys/fs/file-nr"), sys::kFirstLine, 0,
                              "[funcs][OpenFileNum] read /proc/sys/fs/file-nr failed, err: {}",
                              "[funcs][OpenFileNum] open file used ParseFloat error: {}");
  if (!used) return {};
  const auto global_max =
      ReadValue(paths.Proc("sys/fs/file-max"), sys::kFirstLine, 0,
                "[funcs][OpenFileNum] read /proc/sys/fs/file-max failed, err: {}",
                "[funcs][OpenFileNum] open file max global ParseFloat error: {}");
  if (!global_max) return {};
  const auto local_max =
      ReadValue(paths.Etc("security/limits.conf"), sys::kHardNofileAll, 3,
                "[funcs][OpenFileNum] read /etc/security/limits.conf failed, err: {}",
                "[funcs][OpenFileNum] open file max local ParseFloat error: {}");
  if (!local_max) return {};

  // The effective ceiling is the tighter of the two limits. With file-max 1000 and a hard nofile
  // of 65535, max is 1000, so 500 handles used gives 0.5.
  const double max = std::min(*global_max, *local_max);
  const std::vector<std::string> no_tags;
  MetricList out;
  out.reserve(3);
  out.push_back(GaugeValue("sys.host.open.file.used", *used, no_tags));
  out.push_back(GaugeValue("sys.host.open.file.used.percent", *used / max, no_tags));
  out.push_back(GaugeValue("sys.host.open.file.max", max, no_tags));
  return out;
}

CollectorSet OpenFileCollector(const CollectorEnv& env) {
  return {{{"agent/funcs.OpenFileNum", AlwaysList([paths = env.paths] { return OpenFileNum(paths); })}},
          {}};
}

}  // namespace vexolt::funcs
