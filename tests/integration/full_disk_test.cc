// A full disk under the spool and the log, with the upstream failing: the pipeline keeps
// running and taking points, logs one line per streak of failed spool writes rather than
// one per point, spools again once space returns, and loses nothing that was written.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sink/sink_server.h"
#include "testing/process.h"
#include "testing/spool_points.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace vexolt {
namespace {

using namespace std::chrono_literals;
using testing::DriverKey;
using testing::TempDir;
using testing::WaitFor;

// A small tmpfs mounted for the test, unmounted when it goes (also when the test fails).
class SmallTmpfs {
 public:
  SmallTmpfs(const std::string& path, const std::string& size) : path_(path) {
    std::filesystem::create_directories(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Fills the file system of path with a file of that name; the bytes written.
int64_t FillFullDisk(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string chunk(64 << 10, 'f');
  int64_t total = 0;
  for (size_t step = chunk.size(); step > 0;) {
    ssize_t n = write(fd, chunk.data(), step);
    if (n > 0) {
      total += n;
    } else if (n < 0 && errno == ENOSPC) {
      step /= 2;  // the last pages, down to the last byte
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  close(fd);
  return total;
}

int64_t FullDiskCount(const std::string& text, const std::string& what) {
  int64_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(FullDiskTest, SpoolSurvivesAFullDiskAndLosesNothingWritten) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root; full-disk test skipped";
  TempDir dir;
  SmallTmpfs fs(dir.Sub("fs"), "4m");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << dir.Sub("fs") << ": " << fs.error();
  const std::string spool = dir.Sub("fs/spool");
  const std::string logdir = dir.Sub("fs/log");

  sink::SinkServer sink;
  ASSERT_TRUE(sink.Start().ok());
  sink.SetFailCode(14);  // UNAVAILABLE: every batch ends in the spool
  testing::WriteFile(dir.Sub("cfg.json"), fmt::format(R"({{
    "ip": "127.0.0.2",
    "transfer": {{"enabled": true, "addr": "{}", "timeout": 2}},
    "log": {{"logdir": "{}", "loglevel": "INFO"}},
    "resend": {{"enabled": true, "datadir": "{}", "splittime": 120, "retentiontime": 1000000000}},
    "package": {{"size": 100, "frequency": 1, "queuelen": 1000000}}
  }})",
                                                      sink.address(), logdir, spool));
  const int64_t epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  testing::Process driver({testing::BinaryPath("spool-driver"), "-c", dir.Sub("cfg.json"), "--epoch",
                           std::to_string(epoch), "--scale", "100", "--run", "0", "--rate", "10"},
                          dir.path());
  ASSERT_TRUE(driver.WaitForOutput("ready", 20s)) << driver.Stderr();

  std::set<DriverKey> spooled;
  testing::SpoolTail tail;
  std::optional<DriverKey> newest;
  auto look = [&] {
    auto content = tail.Read(spool);
    if (!content.points.empty() && (!newest || *content.points.rbegin() > *newest)) newest = *content.points.rbegin();
    spooled.insert(content.points.begin(), content.points.end());
    return content;
  };
  auto produced = [&] { return testing::LastProduced(driver.Stdout()); };
  auto newest_spooled_seq = [&] {
    look();
    return newest ? newest->second : int64_t{-1};
  };

  // Spooling works.
  ASSERT_TRUE(WaitFor([&] { look(); return spooled.size() >= 500; }, 30s)) << driver.Stderr();

  // Disk full: many batches fail to be written while points keep coming.
  const int64_t filled = FillFullDisk(dir.Sub("fs/filler"));
  ASSERT_GT(filled, 0);
  const int64_t full_from = produced();
  ASSERT_TRUE(WaitFor([&] { return produced() >= full_from + 3000; }, 60s)) << "points stopped being taken";
  look();
  EXPECT_FALSE(driver.Wait(0ms)) << "the pipeline ended on a full disk: " << driver.Stderr();

  // Space returns: spooling goes on with points taken after that.
  std::filesystem::remove(dir.Sub("fs/filler"));
  const int64_t space_from = produced();
  ASSERT_TRUE(WaitFor([&] { return newest_spooled_seq() > space_from; }, 30s)) << "no spooling after space returned";
  ASSERT_TRUE(WaitFor([&] { return FullDiskCount(testing::AgentLog(logdir), "works again after") > 0; }, 30s));

  // Upstream back: every point written whole is delivered.
  sink.SetFailCode(0);
  ASSERT_TRUE(WaitFor([&] { return look().files.empty() && sink.PointsReceived() > 0; }, 120s))
      << "spool not resent: " << testing::SpoolFileNames(spool).size() << " files left";
  EXPECT_FALSE(driver.Wait(0ms)) << driver.Stderr();
  driver.Signal(SIGKILL);
  ASSERT_TRUE(driver.Wait(10s));

  int64_t broken = 0;
  const auto received = testing::ReceivedDriverPoints(sink, &broken);
  EXPECT_EQ(broken, 0);
  int64_t missing = 0;
  for (const auto& key : spooled) {
    if (!received.count(key) && ++missing <= 5) ADD_FAILURE() << "spooled point seq " << key.second << " never arrived";
  }
  EXPECT_EQ(missing, 0);

  // One line per streak of failures (and one when writing works again), none per point.
  const std::string log = testing::AgentLog(logdir);
  const int64_t streaks = FullDiskCount(log, "works again after");
  EXPECT_EQ(streaks, 1) << log;
  EXPECT_LE(FullDiskCount(log, "[cache][startToStore] spool write to"), 2 * streaks) << log;
  EXPECT_EQ(FullDiskCount(log, "Write data:"), 0);
  // The log shares the full disk, so the line that opened the streak may be lost: the closing
  // line names the cause.
  EXPECT_EQ(FullDiskCount(log, "points lost (first error: write " + spool + "/"), 1) << log;
  EXPECT_EQ(FullDiskCount(log, ": no space left on device)\n"), 1) << log;
  // A line the full disk cut short stays on a line of its own: no line carries a second
  // line's header.
  const std::regex header(R"(\[\d{4}-\d{2}-\d{2} \d{2}:)");
  size_t begin = 0;
  while (begin < log.size()) {
    const size_t end = std::min(log.find('\n', begin), log.size());
    const std::string line = log.substr(begin, end - begin);
    std::smatch m;
    if (line.size() > 1 && std::regex_search(line.cbegin() + 1, line.cend(), m, header)) {
      ADD_FAILURE() << "two lines glued together: " << line;
    }
    begin = end + 1;
  }
  const size_t at = log.find("works again after");
  const std::string closing = at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
  std::printf("[full disk] filler %lld bytes, points produced %lld, spooled %zu, delivered %zu, lost after "
              "spooling %lld; the spool's closing line: %s\n",
              static_cast<long long>(filled), static_cast<long long>(produced()), spooled.size(), received.size(),
              static_cast<long long>(missing), closing.c_str());
}

}  // namespace
}  // namespace vexolt
