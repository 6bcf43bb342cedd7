#pragma once
// The agent's command line: -c path, -v, -u, -d text.
//
// Syntax: one or two leading dashes; a text flag takes the next argument or "=value";
// a bool flag stands alone or takes "=true"/"=false"; parsing stops at the first argument
// that is not a flag.

#include <string>
#include <vector>

namespace vexolt::agent {

struct Flags {
  std::string config;  // -c
  bool version = false;  // -v
  bool update = false;   // -u
  std::string data;      // -d
};

struct ParseResult {
  Flags flags;
  // 0 when parsing succeeded; otherwise the exit status (2) after printing `output`.
  int exit_code = 0;
  // What to print on standard error when exit_code != 0: the problem line (absent for -h)
  // and the usage text.
  std::string output;
};

// The default configuration path for a program started as argv0 (see DefaultConfigPath
// rules: the directory above the program's directory, made absolute, + "/etc/cfg.json").
std::string DefaultConfigPath(const std::string& argv0);

// Parses args (without argv[0]); program is argv[0], used in the usage text.
ParseResult ParseFlags(const std::string& program, const std::vector<std::string>& args,
                       const std::string& default_config);

}  // namespace vexolt::agent
