/*
 * Turns the kernel's per-interface counter table into NetIf samples and adds link utilisation.
 * NetIfs reads the text and lets parseNetDev filter lines and fill counters and totals. Then, for
 * each sample, it reads the interface's speed file, derives both percents from the cumulative byte
 * counters and stamps the time.
 */
#include "agent/toolkits/sys/net_dev.h"

#include <charconv>
#include <limits>
#include <system_error>

#include "agent/toolkits/sys/text.h"
#include "common/file.h"

namespace vexolt::sys {
namespace {

// Signed decimal; beyond the range gives the nearest end of it.
std::optional<int64_t> ParseInt64(std::string_view s) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v, 10);
  // An empty string and trailing non-digits both fail here; from_chars also takes no leading '+'.
  if (s.empty() || ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // On out-of-range input from_chars still consumes all the digits but leaves v untouched, so
    // the sign picks the bound: "9223372036854775808" becomes the largest value.
    return s.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

int64_t WrappingAdd(int64_t a, int64_t b) {
  // Unsigned addition is modulo 2^64 and the conversion back is modular too, so the largest value
  // plus 1 becomes the smallest instead of overflowing.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

bool HasAnyPrefix(std::string_view name, const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

absl::StatusOr<std::string> readNetDev(const common::HostPaths& paths) {
  return file::ToString(paths.Proc("net/dev"));
}

std::vector<NetIf> parseNetDev(std::string_view text, const std::vector<std::string>& onlyPrefix) {
  std::vector<NetIf> out;
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Names are trimmed, so " spaced name " becomes "spaced name", and prefixes are matched
    // against the trimmed name.
    const std::string_view name = Trim(line.substr(0, colon));
    if (!onlyPrefix.empty() && !HasAnyPrefix(name, onlyPrefix)) continue;
    SplitFields(line.substr(colon + 1), fields);
    if (fields.size() != 16) continue;
    // Columns 1 and 9 are the received and sent packet counts, compared as text.
    if (fields[1] == "0" && fields[9] == "0") continue;

    NetIf n;
    n.Iface = std::string(name);
    // The pointer order must follow the kernel's column order, since index i is filled from field
    // i.
    int64_t* const counters[16] = {&n.InBytes,     &n.InPackages,    &n.InErrors,       &n.InDropped,
                                   &n.InFifoErrs,  &n.InFrameErrs,   &n.InCompressed,   &n.InMulticast,
                                   &n.OutBytes,    &n.OutPackages,   &n.OutErrors,      &n.OutDropped,
                                   &n.OutFifoErrs, &n.OutCollisions, &n.OutCarrierErrs, &n.OutCompressed};
    for (size_t i = 0; i < 16; ++i) *counters[i] = ParseInt64(fields[i]).value_or(0);
    n.TotalBytes = WrappingAdd(n.InBytes, n.OutBytes);
    n.TotalPackages = WrappingAdd(n.InPackages, n.OutPackages);
    n.TotalErrors = WrappingAdd(n.InErrors, n.OutErrors);
    n.TotalDropped = WrappingAdd(n.InDropped, n.OutDropped);
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<int64_t> readLinkSpeed(const common::HostPaths& paths, std::string_view iface) {
  std::string rel = "class/net/";
  rel += iface;
  rel += "/speed";
  auto text = file::ToTrimString(paths.Sys(rel));
  if (!text.ok()) return std::nullopt;
  return ParseInt64(*text);
}

double LinkPercent(int64_t bytes, std::optional<int64_t> speedMbps) {
  if (!speedMbps || *speedMbps <= 0) return 0;
  // Example: 6 000 000 bytes on a 1000 Mb/s link is 48e6 bits over 1e9, giving 4.8.
  const double bits = static_cast<double>(*speedMbps) * 1'000'000;
  return 100 * (static_cast<double>(bytes) * 8) / bits;
}

absl::StatusOr<std::vector<NetIf>> NetIfs(const common::HostPaths& paths, common::Clock& clock,
                                          const std::vector<std::string>& onlyPrefix) {
  auto text = readNetDev(paths);
  if (!text.ok()) return text.status();
  std::vector<NetIf> samples = parseNetDev(*text, onlyPrefix);
  for (NetIf& n : samples) {
    const std::optional<int64_t> speed = readLinkSpeed(paths, n.Iface);
    n.InPercent = LinkPercent(n.InBytes, speed);
    n.OutPercent = LinkPercent(n.OutBytes, speed);
    n.TS = clock.Now();
  }
  return samples;
}

}  // namespace vexolt::sys
