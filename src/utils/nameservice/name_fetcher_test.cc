#include "utils/nameservice/name_fetcher.h"

#include <random>

#include <gtest/gtest.h>

#include "testing/zk_server.h"

namespace vexolt::nameservice {
namespace {

// Builds content with ip, port or both left out. The partial serializer is used so that the
// missing required fields do not stop encoding.
std::string Partial(bool ip, bool port) {
  NameNodeContent c;
  if (ip) c.set_ip("10.1.1.1");
  if (port) c.set_port(80);
  return c.SerializePartialAsString();
}

TEST(ParseNameNodeTest, AcceptsOnlyCompleteContent) {
  struct Case {
    std::string name;
    std::string data;
    bool ok;
  } cases[] = {
      {"complete", testing::NameNodeData("10.1.1.1", 8433), true},
      {"with reserved", testing::NameNodeData("10.1.1.1", 8433, std::string("\0\1", 2)), true},
      {"unknown field kept apart", testing::NameNodeData("10.1.1.1", 1) + std::string("\x18\x05", 2), true},
      {"empty", "", false},
      {"no port", Partial(true, false), false},
      {"no ip", Partial(false, true), false},
      {"text", "127.0.0.1:8433", false},
      {"truncated", testing::NameNodeData("10.1.1.1", 8433).substr(0, 5), false},
      {"length past end", std::string("\x0a\xff\xff\xff\x0f", 5), false},
      {"wrong wire type for ip", std::string("\x08\x01\x50\x01", 4), false},
  };
  // SCOPED_TRACE adds the case name to any failure reported inside the loop.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    absl::StatusOr<NameNodeContent> c = ParseNameNode(tc.data);
    EXPECT_EQ(c.ok(), tc.ok) << c.status();
    if (tc.ok) {
      EXPECT_EQ(c->ip(), "10.1.1.1");
    } else {
      EXPECT_FALSE(c.status().message().empty());
    }
  }
}

TEST(ParseNameNodeTest, RandomBytesNeverCrash) {
  // The fixed seed makes all 2000 inputs the same on every run, so a failure can be reproduced.
  std::mt19937 gen(12345);
  const std::string good = testing::NameNodeData("192.168.0.1", 9000, "reserved");
  for (int i = 0; i < 2000; ++i) {
    std::string data = good;
    // Flip, cut or extend the valid encoding, or take plain random bytes.
    switch (i % 3) {
      // i % 3 picks the damage: i = 0, 3, 6… overwrite one byte at a random index.
      case 0:
        data[gen() % data.size()] = static_cast<char>(gen());
        break;
      case 1:
        // The new length is gen() % size, so it is always shorter than the valid encoding and may
        // be empty.
        data.resize(gen() % data.size());
        break;
      default:
        // Plain random input of 0 to 63 bytes.
        data.assign(gen() % 64, '\0');
        for (char& ch : data) ch = static_cast<char>(gen());
    }
    absl::StatusOr<NameNodeContent> c = ParseNameNode(data);
    // Beyond not crashing, the only rule checked is that an accepted result has both required
    // fields.
    if (c.ok()) {
      EXPECT_TRUE(c->has_ip() && c->has_port());
    }
  }
}

}  // namespace
}  // namespace vexolt::nameservice
