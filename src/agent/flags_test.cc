/*
 * Table-tests ParseFlags against the accepted syntax and its exact error lines, pins the full
 * usage text, and checks DefaultConfigPath for absolute, doubled-slash, root, bare and relative
 * program paths. The relative ones are checked against the test's own working directory.
 */
#include "agent/flags.h"

#include <gtest/gtest.h>

namespace vexolt::agent {
namespace {

// The expected flag fields are compared only when exit_code is 0; otherwise only problem is
// compared, against the output's first line.
struct FlagCase {
  std::vector<std::string> args;
  int exit_code;
  std::string config;
  bool version;
  bool update;
  std::string data;
  std::string problem;  // first line of the output when exit_code != 0
};

TEST(FlagsTest, ParsesTheAgentsFlagSyntax) {
  const std::string def = "/opt/agent/etc/cfg.json";
  const std::vector<FlagCase> cases = {
      {{}, 0, def, false, false, "", ""},
      {{"-c", "/x.json"}, 0, "/x.json", false, false, "", ""},
      {{"-c=/x.json"}, 0, "/x.json", false, false, "", ""},
      {{"--c", "/x.json"}, 0, "/x.json", false, false, "", ""},
      {{"--c=/y.json", "-v"}, 0, "/y.json", true, false, "", ""},
      {{"-v=false"}, 0, def, false, false, "", ""},
      {{"-v=true"}, 0, def, true, false, "", ""},
      {{"-u", "-d", "{\"a\":1}"}, 0, def, false, true, "{\"a\":1}", ""},
      {{"-d", "-v"}, 0, def, false, false, "-v", ""},  // a text flag takes the next argument as it is
      {{"run", "-v"}, 0, def, false, false, "", ""},   // parsing stops at the first non-flag
      {{"-c", "/a", "--", "-v"}, 0, "/a", false, false, "", ""},
      {{"-v", "-"}, 0, def, true, false, "", ""},
      {{"-x"}, 2, def, false, false, "", "flag provided but not defined: -x"},
      {{"-c"}, 2, def, false, false, "", "flag needs an argument: -c"},
      {{"-v=maybe"}, 2, def, false, false, "", "invalid boolean value \"maybe\" for -v: parse error"},
      {{"---v"}, 2, def, false, false, "", "bad flag syntax: ---v"},
      {{"-h"}, 2, def, false, false, "", "Usage of agent:"},
      {{"--help"}, 2, def, false, false, "", "Usage of agent:"},
  };
  for (const auto& c : cases) {
    std::string label;
    // The joined arguments label each case, so a failure names the input that caused it.
    for (auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    ParseResult r = ParseFlags("agent", c.args, def);
    EXPECT_EQ(r.exit_code, c.exit_code);
    if (c.exit_code == 0) {
      EXPECT_EQ(r.flags.config, c.config);
      EXPECT_EQ(r.flags.version, c.version);
      EXPECT_EQ(r.flags.update, c.update);
      EXPECT_EQ(r.flags.data, c.data);
    } else {
      // For -h and --help no problem line comes first, so the first line is the usage header
      // itself.
      EXPECT_EQ(r.output.substr(0, r.output.find('\n')), c.problem);
      // Every failing case must also carry the usage text after the problem line.
      EXPECT_NE(r.output.find("Usage of agent:\n"), std::string::npos);
    }
  }
}

TEST(FlagsTest, UsageListsFlagsAlphabeticallyWithDefaults) {
  // The string is exact: text flags take two lines with a tab-indented description, bool flags one
  // line, and the default is quoted.
  ParseResult r = ParseFlags("/opt/agent/bin/agent", {"-h"}, "/opt/agent/etc/cfg.json");
  EXPECT_EQ(r.output,
            "Usage of /opt/agent/bin/agent:\n"
            "  -c string\n"
            "    \tconfiguration file, json format (default \"/opt/agent/etc/cfg.json\")\n"
            "  -d string\n"
            "    \tpost data\n"
            "  -u\tupload data\n"
            "  -v\tshow version\n");
}

TEST(FlagsTest, DefaultConfigPathIsBesideTheProgramsParentDirectory) {
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent"), "/opt/agent/etc/cfg.json");
  // The doubled slash must be trimmed before the second DirName, or the parent would come out
  // wrong.
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin//agent"), "/opt/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("/agent"), "/etc/cfg.json");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::string here = cwd;
  // A bare name gives "." twice; joined to the working directory, the "." is cleaned away.
  EXPECT_EQ(DefaultConfigPath("agent"), here + "/etc/cfg.json");        // bare name
  EXPECT_EQ(DefaultConfigPath("./agent"), here + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("build/bin/agent"), here + "/build/etc/cfg.json");
  // "../x/bin/agent" gives "../x"; joined to the working directory, the ".." removes its last
  // element.
  EXPECT_EQ(DefaultConfigPath("../x/bin/agent"),
            here.substr(0, here.find_last_of('/')) + "/x/etc/cfg.json");
}

}  // namespace
}  // namespace vexolt::agent
