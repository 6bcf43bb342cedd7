/*
 * Tests NameContainer through its public calls: the two lookup errors and their log lines, list
 * replacement with contents kept per path, the random choice reaching every instance, the
 * empty-path error, and concurrent lookups with replacements.
 */
#include "utils/nameservice/name_container.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace vexolt::nameservice {
namespace {

// reserved is set only when non-empty, so the default leaves has_reserved() false.
NameNodeContent Content(const std::string& ip, uint32_t port, const std::string& reserved = "") {
  NameNodeContent c;
  c.set_ip(ip);
  c.set_port(port);
  if (!reserved.empty()) c.set_reserved(reserved);
  return c;
}

TEST(NameContainerTest, LookupErrorsForMissingAndEmptyNames) {
  vexolt::testing::LogCapture logs;
  NameContainer c;
  // An empty batch still creates the name, which is why transferns answers the length error and
  // not the missing-name one.
  c.SetNameBatch("transferns", {}, {});
  // Mismatched inputs keep nothing either.
  c.SetNameBatch("heartbeatns", {"/hb/a"}, {});

  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"transfergray", "shortname to zk node empty"},
      {"transferns", "shortname length to zk node empty"},
      {"heartbeatns", "shortname length to zk node empty"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    absl::StatusOr<Endpoint> one = c.GetName(tc.name);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(std::string(one.status().message()), tc.error);
    auto all = c.GetAllInstance(tc.name);
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(std::string(all.status().message()), tc.error);
    EXPECT_FALSE(c.GetInstance(tc.name).has_value());
  }
  std::string text = logs.Text();
  // These lines come from GetInstance, which logs the bare status message at ERROR.
  EXPECT_NE(text.find("[ERROR]shortname to zk node empty\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR]shortname length to zk node empty\n"), std::string::npos) << text;
}

TEST(NameContainerTest, ReplacesListAndKeepsContentsByPath) {
  NameContainer c;
  c.SetNameBatch("transferns", {"/t/a", "/t/b"}, {Content("10.0.0.1", 8433, "r"), Content("10.0.0.2", 8434)});
  auto all = c.GetAllInstance("transferns");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ip(), "10.0.0.1");
  EXPECT_EQ((*all)[0].port(), 8433u);
  EXPECT_EQ((*all)[0].reserved(), "r");
  EXPECT_EQ((*all)[1].ip(), "10.0.0.2");
  EXPECT_FALSE((*all)[1].has_reserved());

  // A second short name on the same path shares the node contents; replacing one list
  // leaves the other alone.
  c.SetNameBatch("transfergray", {"/t/b"}, {Content("10.0.0.9", 9000)});
  // transfergray's content for /t/b has overwritten transferns' earlier entry, and replacing
  // transferns with /t/c drops /t/a and /t/b from its list without removing their contents.
  c.SetNameBatch("transferns", {"/t/c"}, {Content("10.0.0.3", 8435)});
  auto t = c.GetNameBatch("transferns");
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->size(), 1u);
  EXPECT_EQ((*t)[0].ip(), "10.0.0.3");
  auto g = c.GetName("transfergray");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->ip, "10.0.0.9");
  EXPECT_EQ(g->port, 9000);

  // An emptied list answers the length error, not the missing-name one.
  c.SetNameBatch("transferns", {}, {});
  EXPECT_EQ(c.GetName("transferns").status().message(), "shortname length to zk node empty");

  std::string dump = c.DebugString();
  // No reserved field appears here because the overwriting content had none.
  EXPECT_NE(dump.find("/t/b:{ip: \"10.0.0.9\" port: 9000}"), std::string::npos) << dump;
  EXPECT_NE(dump.find("transferns:[]"), std::string::npos) << dump;
  EXPECT_NE(dump.find("transfergray:[/t/b]"), std::string::npos) << dump;
}

TEST(NameContainerTest, GetNameChoosesEveryInstance) {
  NameContainer c;
  c.SetNameBatch("transferns", {"/t/a", "/t/b", "/t/c"},
                 {Content("1.1.1.1", 1), Content("2.2.2.2", 2), Content("3.3.3.3", 3)});
  std::set<int> seen;
  for (int i = 0; i < 300 && seen.size() < 3; ++i) {
    auto ep = c.GetInstance("transferns");
    ASSERT_TRUE(ep.has_value());
    const std::string d(1, static_cast<char>('0' + ep->port));
    EXPECT_EQ(ep->ip, d + "." + d + "." + d + "." + d);
    seen.insert(ep->port);
  }
  EXPECT_EQ(seen, (std::set<int>{1, 2, 3}));
}

TEST(NameContainerTest, EmptyFullNameIsReported) {
  vexolt::testing::LogCapture logs;
  NameContainer c;
  // A path "" with valid content is stored, but GetName refuses it before the content lookup.
  c.SetNameBatch("heartbeatns", {""}, {Content("1.1.1.1", 1)});
  EXPECT_EQ(c.GetName("heartbeatns").status().message(), "no full name");
  EXPECT_NE(logs.Text().find("[ERROR][name_container]no full name for short name heartbeatns\n"),
            std::string::npos);
}

// Mainly for the thread sanitizer (TSan build): lookups and replacements at once must not
// race. In a normal build it only checks that no lookup sees a half-replaced list.
TEST(NameContainerTest, ConcurrentLookupsAndReplacements) {
  NameContainer c;
  c.SetNameBatch("transferns", {"/t/a"}, {Content("1.1.1.1", 1)});
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // Each reader checks both lookups on every pass; any error or empty answer counts as a
      // failure.
      while (!done.load()) {
        auto ep = c.GetName("transferns");
        if (!ep.ok() || ep->ip.empty()) failures.fetch_add(1);
        auto all = c.GetAllInstance("transferns");
        if (!all.ok() || all->empty()) failures.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    std::string p = "/t/" + std::to_string(i % 7);
    c.SetNameBatch("transferns", {p, "/t/a"}, {Content("2.2.2." + std::to_string(i % 7), 2), Content("1.1.1.1", 1)});
  }
  done = true;
  // Clearing the jthreads joins the readers before failures is read.
  readers.clear();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace vexolt::nameservice
