/*
 * Turns the host's mount table into the list of mounts the filesystem collector measures.
 * ListMountPoint reads the file and hands the text to parseMounts. parseMounts splits each line
 * and asks Admitted whether the filters take it. It then either appends a new entry or, for a /dev
 * device already listed, only revises that entry's mount point.
 */
#include "agent/toolkits/sys/mounts.h"

#include <unordered_map>

#include "agent/toolkits/sys/regexp_list.h"
#include "agent/toolkits/sys/text.h"
#include "common/file.h"

namespace vexolt::sys {
namespace {

bool Admitted(std::string_view device, std::string_view point, std::string_view fstype,
              const config::FileSysConfig& f) {
  const bool white = CheckRegexpList(device, f.MountDevice.WhiteList, true) ||
                     CheckRegexpList(point, f.MountPoint.WhiteList, true) ||
                     CheckRegexpList(fstype, f.FileSystem.WhiteList, true);
  // The black lists are consulted only for lines that some white list already took.
  if (!white) return false;
  return CheckRegexpList(device, f.MountDevice.Blacklist, false) &&
         CheckRegexpList(point, f.MountPoint.Blacklist, false) &&
         CheckRegexpList(fstype, f.FileSystem.Blacklist, false);
}

}  // namespace

absl::StatusOr<std::string> readMounts(const common::HostPaths& paths) {
  return file::ToString(paths.Proc("mounts"));
}

std::vector<MountEntry> parseMounts(std::string_view text, const config::FileSysConfig& filters) {
  std::vector<MountEntry> out;
  // Entry of each device under /dev listed so far; the keys view into text.
  std::unordered_map<std::string_view, size_t> dev_entry;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    SplitFields(NextLine(text), fields);
    if (fields.size() < 4) continue;
    const std::string_view device = fields[0], point = fields[1], fstype = fields[2],
                           options = fields[3];
    if (!Admitted(device, point, fstype, filters)) continue;
    const char* read_only = options.starts_with("ro,") ? "1" : "0";
    if (device.size() >= 4 && device.starts_with("/dev")) {
      // The stored index is the position the entry gets at the push below, so a repeated device
      // finds its first entry through it.
      auto [it, fresh] = dev_entry.try_emplace(device, out.size());
      if (!fresh) {
        std::string& listed = out[it->second][kMountPoint];
        // Equal lengths keep the earlier point, and the read-only flag is never revised: /dev/vda2
        // first mounted read-only at /data, later at /, ends as "/" with "1".
        if (point.size() < listed.size()) listed.assign(point);
        continue;
      }
    }
    out.push_back({std::string(device), std::string(point), read_only});
  }
  return out;
}

absl::StatusOr<std::vector<MountEntry>> ListMountPoint(const common::HostPaths& paths,
                                                       const config::FileSysConfig& filters) {
  auto text = readMounts(paths);
  if (!text.ok()) return text.status();
  return parseMounts(*text, filters);
}

}  // namespace vexolt::sys
