#pragma once
// Update mode: forwards one body to the running agent's push endpoint and reports.

#include <string>

namespace vexolt::agent {

struct UpdateOutcome {
  int exit_code = 0;
  std::string stdout_line;  // printed on standard output (with a line feed)
};

// POSTs data to http://127.0.0.1:<port>/api/update. Bodies shorter than 32 bytes are
// refused without contacting anything.
UpdateOutcome RunUpdate(int listen_port, const std::string& data);

}  // namespace vexolt::agent
