#pragma once
// How many TCP sockets are in the states ESTAB, TIME-WAIT and CLOSE-WAIT, counted by
// `ss -tan` and awk.

#include <absl/status/statusor.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "agent/plugins/cmd_run.h"

namespace vexolt::sys {

inline constexpr std::string_view kSocketStatCommand =
    "ss -tan|awk 'NR>1{++S[$1]}END{for (a in S) print a,S[a]}'";
inline constexpr std::chrono::seconds kSocketStatTimeout{3};

// State name -> number of sockets; always exactly the keys "ESTAB", "TIME-WAIT" and
// "CLOSE-WAIT".
using SocketStates = std::map<std::string, double>;

// Parses the "<state> <count>" lines of the command. Never fails: a line with fewer than
// two fields is skipped; one beginning with "ESTAB", "TIME-WAIT" or "CLOSE-WAIT" (tested in
// this order, as a prefix) sets that state to its second field, 0 when that is not a
// number; other lines are ignored. States not seen stay 0.
SocketStates parseSocketStatSummary(std::string_view text);

// Runs the command and parses its output. Fails only when the command fails; a time-out
// gives three zeros (a killed command's output is not kept).
absl::StatusOr<SocketStates> SocketStatSummary(plugins::CommandRunner& runner);

}  // namespace vexolt::sys
