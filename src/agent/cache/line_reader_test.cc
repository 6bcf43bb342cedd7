/*
 * Writes text to a temporary file and reads it back through LineReader. Checks lines split across
 * buffer refills, an unterminated last line, lines above a limit, and a read error that repeats on
 * each retry.
 */
#include "agent/cache/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vexolt::cache {
namespace {

using R = LineReader::Result;

struct Read {
  R result;
  std::string line;
};

// Collects every result up to kEof; only kLine entries carry text, so a kTooLong entry has an
// empty line.
std::vector<Read> ReadAll(const std::string& content, size_t max_line = LineReader::kDefaultMaxLine) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.Sub("f"), content);
  int fd = ::open(tmp.Sub("f").c_str(), O_RDONLY);
  LineReader reader(fd, max_line);
  std::vector<Read> out;
  for (;;) {
    std::string_view line;
    int err = 0;
    R r = reader.Next(&line, &err);
    if (r == R::kEof) break;
    out.push_back({r, r == R::kLine ? std::string(line) : ""});
  }
  ::close(fd);
  return out;
}

TEST(LineReaderTest, SplitsLinesAcrossBufferBoundaries) {
  const std::string huge(3 * LineReader::kBufferSize + 17, 'h');
  const std::string edge(LineReader::kBufferSize - 1, 'e');  // with its line feed fills a buffer
  // The first read holds "a", the empty line and the start of huge, so huge must be joined from
  // four refills.
  auto got = ReadAll("a\n\n" + huge + "\n" + edge + "\nb\nlast-without-feed");
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].line, "a");
  EXPECT_EQ(got[1].line, "");
  EXPECT_EQ(got[2].line, huge);
  EXPECT_EQ(got[3].line, edge);
  EXPECT_EQ(got[4].line, "b");
  EXPECT_EQ(got[5].line, "last-without-feed");
  for (auto& r : got) EXPECT_EQ(r.result, R::kLine);
  EXPECT_TRUE(ReadAll("").empty());
}

TEST(LineReaderTest, SkipsLinesAboveTheLimit) {
  const std::string big(10000, 'x');
  // Both long lines exceed the limit of 5000. The last has no line feed and still comes back as
  // kTooLong at end of file, not as a line.
  auto got = ReadAll("ok\n" + big + "\nnext\n" + big, 5000);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].line, "ok");
  EXPECT_EQ(got[1].result, R::kTooLong);
  EXPECT_EQ(got[2].line, "next");
  EXPECT_EQ(got[3].result, R::kTooLong);
}

TEST(LineReaderTest, ReportsReadErrors) {
  testing::TempDir tmp;
  int fd = ::open(tmp.path().c_str(), O_RDONLY);  // reading a directory fails every time
  ASSERT_GE(fd, 0);
  LineReader reader(fd);
  for (int i = 0; i < 3; ++i) {
    std::string_view line;
    int err = 0;
    // eof_ stays false after a failed read, so each call reads again and fails the same way.
    EXPECT_EQ(reader.Next(&line, &err), R::kError);
    EXPECT_EQ(err, EISDIR);
  }
  ::close(fd);
}

}  // namespace
}  // namespace vexolt::cache
