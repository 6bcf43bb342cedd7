/*
 * Tests KlogConfCache with built responses. The first test walks through an empty install, a first
 * list, a later empty response and a replacement, checking the ready flag and that a list taken
 * earlier survives. The second races two readers against 300 installs.
 */
#include "agent/config/klog_conf.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "transfer.pb.h"

namespace vexolt::config {
namespace {

::vexolt::KernelLogConfResponse Response(const std::vector<std::string>& names, const std::string& session = "s-1") {
  ::vexolt::KernelLogConfResponse r;
  r.set_sessionid(session);
  // Ids count up from 1, so the first keyword's Id is 1.
  int64_t id = 1;
  for (const std::string& n : names) {
    auto* c = r.add_klogconfs();
    c->set_id(id++);
    c->set_name(n);
    c->set_content("content of " + n);
    c->set_modifytime(1700000000);
    c->set_shortname("short-" + n);
  }
  return r;
}

TEST(KlogConfCacheTest, InstallsWholeListsAndRaisesTheReadyFlagOnce) {
  testing::LogCapture log;
  KlogConfCache cache;
  EXPECT_FALSE(cache.KlogConfInited());
  EXPECT_TRUE(cache.GetItems()->empty());

  // No keywords: logged, nothing installed, not ready.
  EXPECT_EQ(cache.UpdateKlogConfCache(Response({}, "s-empty")), 0);
  // An empty response returns before the flag is touched, so the cache stays not ready.
  EXPECT_FALSE(cache.KlogConfInited());
  EXPECT_EQ(log.Count("[config][UpdateKlogConfCache]KernelLogConfResponse is none,SessionId: s-empty"), 1u);

  EXPECT_EQ(cache.UpdateKlogConfCache(Response({"a", "b"})), 2);
  EXPECT_TRUE(cache.KlogConfInited());
  const KlogConfList first = cache.GetItems();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Id, 1);
  EXPECT_EQ((*first)[0].Name, "a");
  EXPECT_EQ((*first)[0].Content, "content of a");
  EXPECT_EQ((*first)[1].ShortName, "short-b");

  // An empty response later keeps the installed list and the flag.
  EXPECT_EQ(cache.UpdateKlogConfCache(Response({})), 0);
  EXPECT_EQ(cache.GetItems()->size(), 2u);
  EXPECT_TRUE(cache.KlogConfInited());

  // A new list replaces the old one; a reader keeps the list it took.
  EXPECT_EQ(cache.UpdateKlogConfCache(Response({"c"})), 1);
  EXPECT_EQ(cache.GetItems()->front().Name, "c");
  // first still points at the two-keyword list, because a replace swaps the pointer instead of
  // editing the vector.
  EXPECT_EQ(first->size(), 2u);
}

// Readers racing with installs see one whole list or another, never a mix.
TEST(KlogConfCacheTest, ReadersNeverSeeAPartList) {
  KlogConfCache cache;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const KlogConfList items = cache.GetItems();
        if (items->empty()) continue;
        // Generation g installs g keywords, each named as the text of g, so a whole list's size
        // names every entry; generation 3 gives three entries named "3", and any other name means
        // a mixed list.
        const size_t gen = items->size();
        for (const KlogConf& c : *items) {
          if (c.Name != std::to_string(gen)) bad.fetch_add(1);
        }
      }
    });
  }
  for (int gen = 1; gen <= 300; ++gen) {
    cache.UpdateKlogConfCache(Response(std::vector<std::string>(static_cast<size_t>(gen), std::to_string(gen))));
  }
  done.store(true);
  // Clearing the jthreads joins them after done is set, so bad is final before it is read.
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(cache.GetItems()->size(), 300u);
}

}  // namespace
}  // namespace vexolt::config
