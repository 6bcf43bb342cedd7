// Fuzz target: /proc/mounts text, under the example configuration's filters and under
// filters that admit everything.

#include "agent/toolkits/sys/mounts.h"
#include "fuzz/fuzz_common.h"

namespace {

vexolt::config::FileSysConfig ExampleFilters() {
  vexolt::config::FileSysConfig f;
  // Filesystem types are kept by the whitelist, and the blacklists then remove pseudo filesystems
  // and system mount points.
  f.FileSystem.WhiteList = {"^(ext[234]|xfs|btrfs|vfat|nfs4?)$"};
  f.FileSystem.Blacklist = {"^(tmpfs|devtmpfs|overlay|squashfs)$"};
  f.MountPoint.Blacklist = {"^/(proc|sys|run|dev)(/|$)", "^/snap/"};
  return f;
}

vexolt::config::FileSysConfig AdmitAll() {
  vexolt::config::FileSysConfig f;
  // A whitelist holding one empty pattern, which this target relies on to admit every device.
  f.MountDevice.WhiteList = {""};
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both filter sets are built once per process and reused for every input.
  static const vexolt::config::FileSysConfig example = ExampleFilters();
  static const vexolt::config::FileSysConfig all = AdmitAll();
  const std::string_view text = vexolt::fuzz::AsText(data, size);
  // Each input is parsed under both sets, so lines the example filters drop are still parsed under
  // the admit-all set.
  for (const auto* filters : {&example, &all}) {
    for (const auto& m : vexolt::sys::parseMounts(text, *filters)) {
      // Every mount that comes out must carry a read-only flag of exactly "0" or "1".
      vexolt::fuzz::Check(m[vexolt::sys::kMountReadOnly] == "0" || m[vexolt::sys::kMountReadOnly] == "1",
                          "read-only flag other than 0 or 1");
    }
  }
  return 0;
}
