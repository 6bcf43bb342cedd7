/*
 * Parses the agent's command line and derives its default configuration path. ParseFlags walks the
 * arguments once and fills Flags, starting from the default config. Any problem, or a help
 * request, returns early through one lambda that sets status 2 and puts the problem line before
 * the usage text. DefaultConfigPath takes the directory two levels above argv0, makes it absolute
 * against the working directory, cleans it lexically and appends the fixed file name.
 */
#include "agent/flags.h"

#include <unistd.h>

#include <climits>
#include <optional>

#include <fmt/format.h>

namespace vexolt::agent {
namespace {

// Directory part of a path, cleaned; "." for a bare name.
std::string DirName(const std::string& path) {
  // "/opt/agent/bin//agent" cuts to "/opt/agent/bin/", and the loop below trims that to
  // "/opt/agent/bin"; "/agent" cuts to "" and so returns "/".
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return "/";
  return dir;
}

// Lexical clean-up of an absolute path: drops ".", empty elements and resolves "..".
std::string CleanAbs(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  // The bound is <= so that the element after the last '/' is visited too; a trailing '/' only
  // yields an empty element, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string el = path.substr(i, j - i);
    // ".." at the top has nothing to remove, so "/a/../../b" cleans to "/b".
    if (el == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!el.empty() && el != ".") {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out;
  for (auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::optional<bool> ParseBool(const std::string& s) {
  // Only these exact spellings are accepted; "yes" or "maybe" give nullopt, which the caller
  // reports as a parse error.
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only '"' and '\' are escaped; every other character is copied as it is.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Usage(const std::string& program, const std::string& default_config) {
  std::string u = fmt::format("Usage of {}:\n", program);
  u += "  -c string\n    \tconfiguration file, json format";
  // The default is shown only when there is one, quoted like the other values.
  if (!default_config.empty()) u += " (default " + Quote(default_config) + ")";
  u += "\n";
  u += "  -d string\n    \tpost data\n";
  u += "  -u\tupload data\n";
  u += "  -v\tshow version\n";
  return u;
}

}  // namespace

std::string DefaultConfigPath(const std::string& argv0) {
  std::string dir = DirName(DirName(argv0));
  // Relative results such as "build" (from "build/bin/agent") or "." (from a bare name) are joined
  // to the working directory before cleaning.
  if (dir.empty() || dir.front() != '/') {
    char buf[PATH_MAX];
    // If the working directory cannot be read, a relative path is returned.
    if (getcwd(buf, sizeof(buf)) == nullptr) return "etc/cfg.json";
    dir = std::string(buf) + "/" + dir;
  }
  std::string abs = CleanAbs(dir);
  // This avoids "//etc" when the parent is the root: "/agent" gives "/" twice, then
  // "/etc/cfg.json".
  return (abs == "/" ? "" : abs) + "/etc/cfg.json";
}

ParseResult ParseFlags(const std::string& program, const std::vector<std::string>& args,
                       const std::string& default_config) {
  ParseResult r;
  // config starts at the default, so -c only overrides it.
  r.flags.config = default_config;
  auto fail = [&](const std::string& problem) {
    r.exit_code = 2;
    r.output = (problem.empty() ? "" : problem + "\n") + Usage(program, default_config);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument without a leading dash stops parsing; it and everything after it
    // are ignored.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the flags
    }
    std::string name = a.substr(dashes);
    // "---v" leaves the name "-v" and "-=x" leaves "=x"; both are rejected.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // The split is at the first '=', so "-c=a=b" sets config to "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Bool flags never take the next argument; only an attached "=value" changes them from true.
    if (name == "v" || name == "u") {
      bool b = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) return fail("invalid boolean value " + Quote(*value) + " for -" + name + ": parse error");
        b = *parsed;
      }
      (name == "v" ? r.flags.version : r.flags.update) = b;
    } else if (name == "c" || name == "d") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // The next argument is taken even if it looks like a flag: "-d -v" sets data to "-v".
        value = args[++i];
      }
      (name == "c" ? r.flags.config : r.flags.data) = *value;
    } else if (name == "h" || name == "help") {
      // Help has no problem line, so the output is the usage text alone, still with status 2.
      return fail("");
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return r;
}

}  // namespace vexolt::agent
