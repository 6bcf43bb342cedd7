/*
 * Reads the host's diskstats file and turns each of its lines into a DiskStats sample, checking
 * each line's field count against the count implied by the kernel release. ListDiskStats takes one
 * clock reading first. It then gets the text, either by path or through a RereadFile, and hands
 * both to parseDiskStats, so every sample of one read carries that same time. Each line's layout
 * goes through CheckKernelRelease, which logs every line it rejects.
 */
#include "agent/toolkits/sys/diskstats.h"

#include <absl/status/status.h>
#include <fmt/format.h>

#include <climits>
#include <string>
#include <utility>

#include "agent/toolkits/sys/text.h"
#include "common/file.h"
#include "log/log.h"

namespace vexolt::sys {
namespace {

// Major and minor version of a release text, or false.
bool ReleaseNumbers(std::string_view release, uint64_t& major, uint64_t& minor) {
  // Major is the text before the first dot, and minor is the text after it up to the next dot or
  // the end. "4.19.90-2102" gives 4 and 19. "5.10rc1.0" fails because "10rc1" is not a number, and
  // "6" fails because it has no dot.
  const size_t dot = release.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view rest = release.substr(dot + 1);
  const std::string_view minor_text = rest.substr(0, rest.find('.'));
  auto ma = ParseUint(release.substr(0, dot));
  auto mi = ParseUint(minor_text);
  if (!ma.ok() || !mi.ok()) return false;
  major = *ma;
  minor = *mi;
  return true;
}

}  // namespace

size_t ExpectedDiskStatsFields(std::string_view release) {
  uint64_t major = 0;
  uint64_t minor = 0;
  if (!ReleaseNumbers(release, major, minor)) return 0;
  // Pairs compare major first, then minor. For 4.19: it is not below (4,18), but it is below
  // (5,5), so the result is 18.
  const auto v = std::make_pair(major, minor);
  if (v < std::make_pair<uint64_t, uint64_t>(4, 18)) return 14;
  if (v < std::make_pair<uint64_t, uint64_t>(5, 5)) return 18;
  return 20;
}

bool CheckKernelRelease(std::string_view release, size_t size) {
  const size_t want = ExpectedDiskStatsFields(release);
  // A release that cannot be read gives 0, which matches no size, so the error is logged once for
  // every line checked.
  if (want != 0 && size == want) return true;
  log::ERRORF("[sys][CheckKernelRelease] InValid kernel version: {}\n", release);
  return false;
}

namespace {

absl::Status DiskStatsMissing(const std::string& path) {
  return absl::NotFoundError(fmt::format("{} not exists", path));
}

}  // namespace

absl::StatusOr<std::string> readDiskStats(const common::HostPaths& paths) {
  const std::string path = paths.Proc("diskstats");
  if (!file::IsExist(path)) return DiskStatsMissing(path);
  return file::ToString(path);
}

absl::StatusOr<std::vector<DiskStats>> parseDiskStats(std::string_view text, std::string_view release,
                                                      std::chrono::system_clock::time_point ts) {
  std::vector<DiskStats> out;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    SplitFields(NextLine(text), fields);
    // NextLine consumes the line from text, so `continue` cannot loop forever. fields[3] is reads
    // completed, and only the exact text "0" skips the line, so "00" is kept and parses to 0.
    if (fields.size() < 4 || fields[3] == "0") continue;
    if (!CheckKernelRelease(release, fields.size())) continue;

    DiskStats d;
    auto minor = ParseUint(fields[1]);
    if (!minor.ok()) return minor.status();
    // Minor is stored as an int, so a value above INT_MAX, such as 4294967296, is an error rather
    // than a wrapped number.
    if (*minor > static_cast<uint64_t>(INT_MAX)) {
      return absl::OutOfRangeError(fmt::format("parsing \"{}\": value out of range", fields[1]));
    }
    d.Minor = static_cast<int>(*minor);
    d.Device = std::string(fields[2]);
    uint64_t* const counters[] = {&d.ReadRequests,  &d.ReadMerged,  &d.ReadSectors,      &d.MsecRead,
                                  &d.WriteRequests, &d.WriteMerged, &d.WriteSectors,     &d.MsecWrite,
                                  &d.IosInProgress, &d.MsecTotal,   &d.MsecWeightedTotal};
    // Every accepted layout has at least 14 fields: 4 to 14 are the counters.
    for (size_t i = 0; i < std::size(counters); ++i) {
      // Field index 3+i: i=0 reads fields[3] and i=10 reads fields[13]. CheckKernelRelease accepts
      // only 14, 18 or 20 fields, so the index stays in range, and the extra fields of the longer
      // layouts are ignored.
      auto v = ParseUint(fields[3 + i]);
      if (!v.ok()) return v.status();
      *counters[i] = *v;
    }
    d.TS = ts;
    out.push_back(std::move(d));
  }
  return out;
}

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(const common::HostPaths& paths, common::Clock& clock,
                                                     std::string_view release) {
  // The time is taken before the read, so it marks when reading began rather than when parsing
  // finished.
  const auto ts = clock.Now();
  auto text = readDiskStats(paths);
  if (!text.ok()) return text.status();
  return parseDiskStats(*text, release, ts);
}

absl::StatusOr<std::vector<DiskStats>> ListDiskStats(file::RereadFile& file, common::Clock& clock,
                                                     std::string_view release) {
  const auto ts = clock.Now();
  auto text = file.Read();
  // If the read fails and the file no longer exists, the result is the same not-found message
  // readDiskStats gives. Any other failure returns the read's own error.
  if (!text.ok()) return file::IsExist(file.path()) ? text.status() : DiskStatsMissing(file.path());
  return parseDiskStats(*text, release, ts);
}

}  // namespace vexolt::sys
