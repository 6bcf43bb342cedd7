#pragma once
// Where the host's own files live. Readers of /proc, /sys and /etc ask this object instead
// of spelling the paths, so tests run them against fixture trees.

#include <string>
#include <string_view>

namespace vexolt::common {

struct HostPaths {
  std::string root = "/";  // the host's file tree; mount points are found under it
  std::string proc = "/proc";
  std::string sys = "/sys";
  std::string etc = "/etc";

  // A host tree rooted somewhere else (tests/fixtures/<scenario>).
  static HostPaths Rooted(std::string_view root) {
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    if (r.empty() || r == "/") return HostPaths{};
    return HostPaths{r, r + "/proc", r + "/sys", r + "/etc"};
  }
  // A path of the host's file tree (a mount point from its /proc/mounts) as seen here.
  std::string Host(std::string_view abs) const {
    if (root == "/") return std::string(abs);
    return Join(root, abs);
  }
  std::string Proc(std::string_view rel) const { return Join(proc, rel); }
  std::string Sys(std::string_view rel) const { return Join(sys, rel); }
  std::string Etc(std::string_view rel) const { return Join(etc, rel); }

 private:
  static std::string Join(const std::string& base, std::string_view rel) {
    std::string out = base;
    if (!rel.empty() && rel.front() != '/') out += '/';
    out += rel;
    return out;
  }
};

}  // namespace vexolt::common
