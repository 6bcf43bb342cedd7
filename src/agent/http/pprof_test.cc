/*
 * Tests the profiling routes that AddPprofRoutes mounts on a Router, using a FakeClock so that
 * timed profiles end only when the test advances time. The fixture's StartWindow runs a timed
 * request on its own thread and returns once the handler is sleeping on the clock. Finish then
 * advances the clock by one second and collects the response. The tests cover the index and error
 * statuses, validation of seconds, one-at-a-time CPU profiles and traces, the trace recorder's
 * bounded buffer, cmdline, symbol lookup, thread stacks, contention samples and the heap route
 * without tcmalloc.
 */
#include "agent/http/pprof.h"

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/profiled_mutex.h"
#include "common/trace.h"
#include "testing/http_request.h"

namespace vexolt::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PprofTest : public ::testing::Test {
 protected:
  // The deps hold only the fake clock; the default stop token never fires, so a window ends only
  // when the clock is advanced.
  PprofTest() { AddPprofRoutes(router_, PprofDeps{clock_}); }

  // Runs a request that waits on the clock on a thread of its own and returns once the
  // handler sleeps.
  std::future<Response> StartWindow(Request r) {
    // Counting sleepers first lets the wait below notice this request's sleep apart from any
    // sleepers already on the clock.
    const int sleepers = clock_.Sleepers();
    // The lambda captures the request by value, so it stays valid after the caller's argument is
    // gone.
    auto f = std::async(std::launch::async, [this, r] { return router_.Dispatch(r); });
    // Waiting until the handler sleeps makes sure the Advance in Finish happens after the window
    // began, so that Advance is what ends it.
    EXPECT_TRUE(clock_.WaitForSleepers(sleepers + 1));
    return f;
  }

  Response Finish(std::future<Response>& f) {
    // One second covers the seconds=1 windows these tests ask for; the 20-second real-time bound
    // turns a stuck handler into a failure instead of a hang.
    clock_.Advance(std::chrono::seconds(1));
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return f.get();
  }

  common::FakeClock clock_;
  Router router_;
};

TEST_F(PprofTest, IndexListsProfilesAndUnknownNamesAre404) {
  Response index = router_.Dispatch(testing::GetRequest("/debug/pprof/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.content_type, StartsWith("text/html"));
  for (const char* name : {"profile", "heap", "goroutine", "threadcreate", "cmdline", "symbol", "trace",
                           "block", "mutex"}) {
    // Each profile name must appear as link text, that is, right before "</a>".
    EXPECT_THAT(index.body, HasSubstr(std::string(">") + name + "</a>")) << name;
  }

  // Unknown names answer 404 with the name echoed, multi-segment paths included; requests from
  // Listener::kHost answer 403, and their body is not checked.
  struct Case {
    Request req;
    int status;
    std::string body;
  } cases[] = {
      {testing::GetRequest("/debug/pprof/allocs"), 404, "Unknown profile: allocs\n"},
      {testing::GetRequest("/debug/pprof/nothing/here"), 404, "Unknown profile: nothing/here\n"},
      {testing::GetRequest("/debug/pprof/", "", Listener::kHost), 403, ""},
      {testing::GetRequest("/debug/pprof/cmdline", "", Listener::kHost), 403, ""},
  };
  for (const Case& c : cases) {
    Response got = router_.Dispatch(c.req);
    EXPECT_EQ(got.status, c.status) << c.req.path;
    if (c.status == 404) {
      EXPECT_EQ(got.body, c.body);
    }
  }
}

TEST_F(PprofTest, WindowedProfilesRefuseBadSeconds) {
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/trace", "/debug/pprof/mutex",
                           "/debug/pprof/block"}) {
    // Refused values are zero, above the range (301), non-numeric, empty, negative, followed by
    // junk, and too large to fit an integer.
    for (const char* q : {"seconds=0", "seconds=301", "seconds=abc", "seconds=", "seconds=-1",
                          "seconds=5x", "seconds=99999999999"}) {
      Response got = router_.Dispatch(testing::GetRequest(path, q));
      EXPECT_EQ(got.status, 400) << path << "?" << q;
      EXPECT_THAT(got.body, HasSubstr("seconds")) << path << "?" << q;
    }
  }
  // google-pprof appends its own path to a URL that already has a query.
  auto f = StartWindow(testing::GetRequest("/debug/pprof/trace", "seconds=1/pprof/profile?seconds=30"));
  // The request ends after a one-second advance, so the value read is the 1 before the appended
  // path, not the 30.
  EXPECT_EQ(Finish(f).status, 200);
}

TEST_F(PprofTest, CpuProfileRunsOneAtATime) {
  if (!CpuProfilerAvailable()) {
    // Without a profiler in the build, the route answers 501 instead of sampling.
    EXPECT_EQ(router_.Dispatch(testing::GetRequest("/debug/pprof/profile", "seconds=1")).status, 501);
    GTEST_SKIP() << "no CPU profiler in this build";
  }
  auto first = StartWindow(testing::GetRequest("/debug/pprof/profile", "seconds=1"));
  // While the first profile sleeps, a second request is refused with 409 instead of waiting for
  // the slot.
  Response second = router_.Dispatch(testing::GetRequest("/debug/pprof/profile", "seconds=1"));
  EXPECT_EQ(second.status, 409);
  EXPECT_THAT(second.body, HasSubstr("already running"));

  Response done = Finish(first);
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.content_type, "application/octet-stream");
  EXPECT_GT(done.body.size(), 5 * sizeof(uintptr_t));  // the profile's header words at least

  // The slot is free again.
  auto again = StartWindow(testing::GetRequest("/debug/pprof/profile", "seconds=1"));
  EXPECT_EQ(Finish(again).status, 200);
}

TEST_F(PprofTest, TraceHoldsSpansOfTheWindowAsChromeJson) {
  std::optional<trace::Span> before_window;
  // This span is opened before the trace starts and closed inside its window.
  before_window.emplace("before.window", "test");

  auto running = StartWindow(testing::GetRequest("/debug/pprof/trace", "seconds=1"));
  // Traces also run one at a time.
  EXPECT_EQ(router_.Dispatch(testing::GetRequest("/debug/pprof/trace", "seconds=1")).status, 409);
  before_window.reset();  // began before the trace: not part of it
  { trace::Span s("test.span", "test"); }
  // A span on another thread must come out with a tid different from the test thread's, checked
  // below.
  std::jthread other([] {
    pthread_setname_np(pthread_self(), "trace-worker");
    trace::Span s("worker.span", "test");
  });
  other.join();
  Response got = Finish(running);
  { trace::Span s("after.window", "test"); }

  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "application/json; charset=utf-8");
  nlohmann::json doc = nlohmann::json::parse(got.body);
  std::map<std::string, nlohmann::json> spans;
  std::vector<std::string> thread_names;
  for (const auto& e : doc.at("traceEvents")) {
    // Only complete events ("X") of category "test" are kept; "M" metadata events carry the thread
    // names.
    if (e.at("ph") == "X" && e.at("cat") == "test") spans[e.at("name").get<std::string>()] = e;
    if (e.at("ph") == "M") thread_names.push_back(e.at("args").at("name").get<std::string>());
  }
  // Exactly two spans: before.window began before the trace, and after.window ended after it.
  ASSERT_EQ(spans.size(), 2u) << got.body;
  for (const char* name : {"test.span", "worker.span"}) {
    ASSERT_TRUE(spans.count(name)) << name;
    const auto& e = spans[name];
    EXPECT_EQ(e.at("cat"), "test");
    EXPECT_EQ(e.at("pid"), static_cast<int>(::getpid()));
    EXPECT_GE(e.at("ts").get<double>(), 0.0);
    EXPECT_GE(e.at("dur").get<double>(), 0.0);
    EXPECT_TRUE(e.at("tid").is_number_integer());
  }
  EXPECT_NE(spans["test.span"].at("tid"), spans["worker.span"].at("tid"));
  // The trace recorder is stopped again once the window ends.
  EXPECT_FALSE(trace::Active());
}

TEST(TraceRecorderTest, BoundedBufferDropsAndCounts) {
  // A capacity of 3 events; a second Start is refused while one recording is active.
  ASSERT_TRUE(trace::Start(3).ok());
  EXPECT_FALSE(trace::Start().ok());
  for (int i = 0; i < 5; ++i) trace::Span s("span", "test");
  trace::Capture c = trace::Stop();
  // Five spans into room for three: the first three are kept and the other two are only counted.
  EXPECT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.dropped, 2u);
  nlohmann::json doc = nlohmann::json::parse(trace::ToChromeJson(c, 1));
  EXPECT_EQ(doc.at("otherData").at("dropped_events"), 2);
}

TEST_F(PprofTest, CmdlineIsTheArgumentsSeparatedByNul) {
  Response got = router_.Dispatch(testing::GetRequest("/debug/pprof/cmdline"));
  EXPECT_EQ(got.status, 200);
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(raw.empty());
  raw.pop_back();  // the last argument's terminator
  // So the body is the arguments joined by NUL, with no NUL after the last one.
  EXPECT_EQ(got.body, raw);
}

// Kept out of line so that the function has its own address; its internal linkage exercises lookup
// of static functions in the program's symbol table.
[[gnu::noinline]] int PprofStaticMarker(int x) { return x * 3 + 1; }

TEST_F(PprofTest, SymbolLooksUpAddressesAsPprofAsks) {
  Response count = router_.Dispatch(testing::GetRequest("/debug/pprof/symbol"));
  EXPECT_EQ(count.status, 200);
  // A GET carries no addresses and answers only with the count line.
  EXPECT_EQ(count.body, "num_symbols: 1\n");

  const auto local = reinterpret_cast<uintptr_t>(&PprofStaticMarker);
  const auto global = reinterpret_cast<uintptr_t>(&SymbolizePc);
  const auto libc = reinterpret_cast<uintptr_t>(&::opendir);
  Request post;
  post.method = "POST";
  post.path = "/debug/pprof/symbol";
  // Addresses are joined by '+'. local + 1 checks that an address inside a function resolves to
  // that function, while "garbage" and 0x0 produce no lines, since only three come back.
  post.body = fmt::format("0x{:x}+0x{:x}+garbage+0x{:x}+0x0\n", local + 1, global, libc);
  Response got = router_.Dispatch(post);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.content_type, "text/plain; charset=utf-8");
  std::istringstream lines(got.body);
  std::map<uintptr_t, std::string> names;
  for (std::string line; std::getline(lines, line);) {
    size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    // Each reply line is a hexadecimal address, a space, then the name.
    names[std::stoull(line.substr(0, blank), nullptr, 16)] = line.substr(blank + 1);
  }
  EXPECT_EQ(names.size(), 3u) << got.body;
  EXPECT_THAT(names[local + 1], HasSubstr("(anonymous namespace)::PprofStaticMarker(int)"));
  EXPECT_THAT(names[global], HasSubstr("vexolt::http::SymbolizePc"));
  EXPECT_THAT(names[libc], HasSubstr("opendir"));
}

// Keeps a thread inside this named frame: the predicate is never true, so only a stop request ends
// the wait.
[[gnu::noinline]] void ParkedInMarker(std::stop_token st, std::promise<void>& parked) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  parked.set_value();
  cv.wait(lk, st, [] { return false; });
}

TEST_F(PprofTest, GoroutineShowsEveryThreadWithItsStack) {
  std::promise<void> parked;
  // The jthread destructor requests stop, which ends the wait in ParkedInMarker before the join.
  std::jthread sleeper([&](std::stop_token st) {
    pthread_setname_np(pthread_self(), "pprof-parked");
    ParkedInMarker(st, parked);
  });
  ASSERT_EQ(parked.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  Response got = router_.Dispatch(testing::GetRequest("/debug/pprof/goroutine"));
  EXPECT_EQ(got.status, 200);
  // The full dump gives each thread a header 'thread <id> "<name>":', followed by one line per
  // frame of '#', a tab, the hex pc, a tab and its symbol.
  std::regex block("thread [0-9]+ \"pprof-parked\":\n(#\t0x[0-9a-f]+\t[^\n]*\n)+");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(got.body, m, block)) << got.body;
  EXPECT_THAT(m.str(), HasSubstr("ParkedInMarker")) << m.str();
  // The requesting thread itself is in the list too.
  EXPECT_THAT(got.body, HasSubstr("Goroutine"));

  // debug=1 gives the grouped form, whose first line starts with the total.
  Response grouped = router_.Dispatch(testing::GetRequest("/debug/pprof/goroutine", "debug=1"));
  EXPECT_THAT(grouped.body, StartsWith("threads profile: total "));
  EXPECT_THAT(grouped.body, HasSubstr("pprof-parked("));

  Response threads = router_.Dispatch(testing::GetRequest("/debug/pprof/threadcreate"));
  EXPECT_THAT(threads.body, StartsWith("threadcreate profile: total "));
  EXPECT_THAT(threads.body, HasSubstr("\"pprof-parked\""));
}

// Names of the first two frames of " 0x.. 0x.." (the waiter's own frames come right after
// the lock's, when the lock is not inlined).
std::string InnerFrames(const std::string& pcs) {
  std::istringstream in(pcs);
  std::string names;
  std::string pc;
  // Reads at most two hex pcs and names them without offsets, each followed by ';'.
  for (int i = 0; i < 2 && in >> pc; ++i) names += SymbolizePc(std::stoull(pc, nullptr, 16), false) + ";";
  return names;
}

// Kept out of line so that its frame sits right after the lock's frames in the recorded stack.
[[gnu::noinline]] void ContendFor(common::ProfiledMutex& mu) {
  mu.lock();
  mu.unlock();
}

TEST_F(PprofTest, ContentionProfileRecordsAForcedWait) {
  for (const char* path : {"/debug/pprof/mutex", "/debug/pprof/block"}) {
    common::ProfiledMutex mu;
    auto window = StartWindow(testing::GetRequest(path, "seconds=1"));
    mu.lock();
    std::jthread waiter([&] { ContendFor(mu); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls in real time, for up to 10 seconds, until the waiter blocks, so that the unlock below
    // ends a real wait instead of an uncontended acquire.
    while (mu.Waiters() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(mu.Waiters(), 1);
    mu.unlock();
    waiter.join();
    Response got = Finish(window);

    ASSERT_EQ(got.status, 200) << path;
    // A rate of 1000000000 cycles per second means the delays are given in nanoseconds.
    EXPECT_THAT(got.body, StartsWith("--- contention\ncycles/second = 1000000000\n"));
    // Each sample line is "<delay> <count> @" followed by its pcs.
    std::regex sample("([0-9]+) ([0-9]+) @((?: 0x[0-9a-f]+)+)");
    bool found = false;
    for (std::sregex_iterator it(got.body.begin(), got.body.end(), sample), end; it != end; ++it) {
      if (InnerFrames((*it)[3].str()).find("ContendFor") == std::string::npos) continue;
      found = true;
      // The one forced wait gives a count of 1 and a delay above zero for ContendFor's stack.
      EXPECT_EQ((*it)[2].str(), "1");
      EXPECT_GT(std::stoll((*it)[1].str()), 0);
    }
    EXPECT_TRUE(found) << path << "\n" << got.body;
  }
  // Outside a window nothing is recorded.
  common::ProfiledMutex mu;
  auto before = common::contention::Snapshot();
  mu.lock();
  std::jthread waiter([&] { ContendFor(mu); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mu.Waiters() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  mu.unlock();
  waiter.join();
  // Since returns the samples recorded between the two snapshots; none of them may come from
  // ContendFor, because no window was open.
  for (const auto& sample : common::contention::Since(before, common::contention::Snapshot())) {
    std::string pcs;
    for (uintptr_t pc : sample.stack) pcs += fmt::format(" 0x{:x}", pc);
    EXPECT_EQ(InnerFrames(pcs).find("ContendFor"), std::string::npos);
  }
}

TEST_F(PprofTest, HeapNeedsTcmalloc) {
  // The test binary runs on the C library's allocator.
  Response got = router_.Dispatch(testing::GetRequest("/debug/pprof/heap"));
  // The route answers 501 and names tcmalloc as what it needs.
  EXPECT_EQ(got.status, 501);
  EXPECT_THAT(got.body, HasSubstr("tcmalloc"));
}

}  // namespace
}  // namespace vexolt::http
