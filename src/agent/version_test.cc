/*
 * Checks the fixed version string and that the build revision is exactly forty lowercase hex
 * digits.
 */
#include "agent/version.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>

namespace vexolt::agent {
namespace {

TEST(VersionTest, CommitIsFortyHexDigits) {
  EXPECT_EQ(kVersion, "2.3.1");
  EXPECT_TRUE(RE2::FullMatch(std::string(CommitNo()), "[0-9a-f]{40}")) << CommitNo();
}

}  // namespace
}  // namespace vexolt::agent
