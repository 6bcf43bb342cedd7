#include "agent/toolkits/sys/regexp_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace vexolt::sys {
namespace {

TEST(CheckRegexpListTest, WhiteAndBlackLists) {
  struct Case {
    std::string text;
    std::vector<std::string> list;
    bool white;  // the answer with flag true; the black-list answer is its opposite
  };
  const Case cases[] = {
      {"/dev/sda1", {}, false},                   // empty white list admits nothing
      {"/dev/sda1", {"^/dev/"}, true},
      {"/mnt/bootstrap", {"boot"}, true},         // matches anywhere, not anchored
      {"sda1", {"^sd", "[0-9]$"}, true},          // first match decides
      {"sda", {"^vd", "^sd"}, true},
      {"nvme0n1", {"^sd", "^vd"}, false},
      {"tmpfs", {"^TMPFS$"}, false},              // case-sensitive
      {"a.b", {"a\\.b"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckRegexpList(c.text, c.list, true), c.white) << c.text;
    if (!c.list.empty()) {
      EXPECT_EQ(CheckRegexpList(c.text, c.list, false), !c.white) << c.text;
    }
  }
  EXPECT_TRUE(CheckRegexpList("anything", {}, false));  // empty black list rejects nothing
}

TEST(CheckRegexpListTest, BadExpressionNeverMatchesAndIsLoggedOnce) {
  testing::LogCapture log;
  const std::vector<std::string> list = {"(unclosed", "^sd"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(CheckRegexpList("sda", list, true));
    EXPECT_FALSE(CheckRegexpList("(unclosed", list, true));
    EXPECT_TRUE(CheckRegexpList("(unclosed", list, false));
  }
  EXPECT_EQ(log.Count("invalid expression \"(unclosed\""), 1u) << log.Text();
}

}  // namespace
}  // namespace vexolt::sys
