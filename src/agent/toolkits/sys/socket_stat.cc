/*
 * Runs the ss and awk pipeline through a CommandRunner and turns its "<state> <count>" lines into
 * counts for three TCP states. States missing from the output read 0.
 */
#include "agent/toolkits/sys/socket_stat.h"

#include <vector>

#include "agent/toolkits/sys/text.h"
#include "log/log.h"

namespace vexolt::sys {

SocketStates parseSocketStatSummary(std::string_view text) {
  static constexpr std::string_view kStates[] = {"ESTAB", "TIME-WAIT", "CLOSE-WAIT"};
  SocketStates out;
  // Seeding the three keys first keeps the result at exactly these keys, whatever lines the output
  // has.
  for (std::string_view s : kStates) out.emplace(s, 0);
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::string_view line = NextLine(text);
    SplitFields(line, fields);
    if (fields.size() < 2) continue;
    for (std::string_view s : kStates) {
      // The prefix test is on the raw line, so a leading blank prevents a match, and "ESTABLISHED
      // 9" counts as ESTAB.
      if (!line.starts_with(s)) continue;
      auto v = ParseFloat(fields[1]);
      out[std::string(s)] = v.ok() ? *v : 0;
      break;
    }
  }
  return out;
}

absl::StatusOr<SocketStates> SocketStatSummary(plugins::CommandRunner& runner) {
  const std::string cmd(kSocketStatCommand);
  const plugins::CommandOutput r = runner.Shell(cmd, kSocketStatTimeout);
  // A time-out is logged but not returned as an error; parsing goes on with whatever r.out holds,
  // which the tests show empty, giving three zeros.
  if (r.timedOut) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:{} timeout, killed", cmd);
  } else if (!r.err.ok()) {
    log::ERRORF("[sys][SocketStatSummary] exec cmd:{} failed, error:{}", cmd, std::string(r.err.message()));
    return r.err;
  }
  return parseSocketStatSummary(r.out);
}

}  // namespace vexolt::sys
