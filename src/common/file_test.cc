/*
 * Tests the file helpers against real files in a temporary directory: LineReader's line splitting,
 * limits and errors, EnsureDir and IsExist, ToString and trimming, ReadRegularFile's refusals,
 * RereadFile's reopening and regrowth, and ListDir. Error cases compare whole messages.
 */
#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vexolt::file {
namespace {

using vexolt::testing::TempDir;
using vexolt::testing::WriteFile;

// All lines of content, read through a LineReader over a real file.
std::vector<std::string> Lines(const std::string& content) {
  TempDir dir;
  WriteFile(dir.Sub("f"), content);
  auto reader = LineReader::Open(dir.Sub("f"));
  EXPECT_TRUE(reader.ok()) << reader.status();
  std::vector<std::string> out;
  for (;;) {
    auto line = ReadLine(*reader);
    EXPECT_TRUE(line.ok()) << line.status();
    // A failed read stops the loop after the expectation records it, so a bad case cannot loop for
    // ever.
    if (!line.ok() || !line->has_value()) break;
    out.push_back(**line);
  }
  // The end of the input stays the end.
  auto again = ReadLine(*reader);
  EXPECT_TRUE(again.ok() && !again->has_value());
  return out;
}

TEST(LineReaderTest, SplitsLines) {
  // long_line spans four 4096-byte fills; in boundary, the 4095 "b"s and the "\r" fill the first
  // buffer exactly.
  const std::string long_line(3 * LineReader::kBufferSize + 17, 'x');
  // "\r" right at a buffer boundary, followed by "\n" in the next fill.
  const std::string boundary = std::string(LineReader::kBufferSize - 1, 'b') + "\r\nnext\n";
  // The cases cover empty input, CRLF, a last line without an end, empty lines, a lone \r inside
  // or at the end of a line (kept), and lines spanning fills.
  struct Case {
    std::string content;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"last without end", {"last without end"}},
      {"a\n\n\nb", {"a", "", "", "b"}},
      {"\n", {""}},
      {"mid\rcr\n", {"mid\rcr"}},
      {"tail cr\r", {"tail cr\r"}},
      {long_line + "\nshort\n", {long_line, "short"}},
      {long_line, {long_line}},
      {boundary, {std::string(LineReader::kBufferSize - 1, 'b'), "next"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(c.content), c.want) << "content size " << c.content.size();
  }
}

TEST(LineReaderTest, ReportsReadErrors) {
  TempDir dir;
  // A directory opened with O_DIRECTORY gives a descriptor on which read fails with EISDIR.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The reader does not own fd, so the test closes it itself.
  LineReader reader(fd, dir.path());
  std::string line;
  auto got = reader.Next(&line);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "read " + dir.path() + ": is a directory");
  close(fd);

  auto missing = LineReader::Open(dir.Sub("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + dir.Sub("none") + ": no such file or directory");
}

TEST(FileTest, EnsureDirAndIsExist) {
  TempDir dir;
  const std::string deep = dir.Sub("a/b/c");
  EXPECT_FALSE(IsExist(deep));
  ASSERT_TRUE(EnsureDir(deep).ok());
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(IsExist(deep));
  EXPECT_TRUE(EnsureDir(deep).ok());  // existing directory
  // The initial stat succeeds with the trailing slash too.
  EXPECT_TRUE(EnsureDir(deep + "/").ok());

  WriteFile(dir.Sub("file"), "x");
  EXPECT_FALSE(EnsureDir(dir.Sub("file")).ok());
  // stat fails under a regular file with ENOTDIR, and the creation loop then finds "file" existing
  // as a non-directory.
  EXPECT_EQ(EnsureDir(dir.Sub("file/sub")).message(), "mkdir " + dir.Sub("file/sub") + ": not a directory");
  EXPECT_FALSE(IsExist(dir.Sub("file/sub")));  // ENOTDIR: cannot be examined
}

TEST(FileTest, ToStringAndTrim) {
  TempDir dir;
  WriteFile(dir.Sub("f"), "  \t 3.10.0-957.el7 \n\n");
  EXPECT_EQ(*ToString(dir.Sub("f")), "  \t 3.10.0-957.el7 \n\n");
  EXPECT_EQ(*ToTrimString(dir.Sub("f")), "3.10.0-957.el7");

  auto missing = ToString(dir.Sub("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + dir.Sub("none") + ": no such file or directory");
  auto directory = ToTrimString(dir.path());
  ASSERT_FALSE(directory.ok());
  // Opening a directory read-only succeeds; the read then fails with EISDIR.
  EXPECT_EQ(directory.status().message(), "read " + dir.path() + ": is a directory");

  // /proc files report size 0 but have content.
  auto self = ToString("/proc/self/stat");
  ASSERT_TRUE(self.ok());
  EXPECT_FALSE(self->empty());
}

TEST(FileTest, ReadRegularFileRefusesAnythingElse) {
  TempDir dir;
  WriteFile(dir.Sub("ok"), "{}");
  WriteFile(dir.Sub("ten"), std::string(10, 'x'));
  // A FIFO with no writer would block a plain open; ReadRegularFile opens it with O_NONBLOCK, so
  // the open returns at once and fstat refuses it.
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string want;  // content, or the error when it starts with "!"
  } cases[] = {
      {dir.Sub("ok"), "{}"},
      {dir.Sub("ten"), std::string(10, 'x')},  // exactly the limit
      {dir.Sub("none"), "!open " + dir.Sub("none") + ": no such file or directory"},
      {dir.path(), "!read " + dir.path() + ": is a directory"},
      {dir.Sub("fifo"), "!read " + dir.Sub("fifo") + ": not a regular file"},  // no writer: must not block
      {"/dev/zero", "!read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    auto got = ReadRegularFile(c.path, 10);
    if (c.want.starts_with("!")) {
      EXPECT_EQ(got.status().message(), c.want.substr(1));
    } else {
      EXPECT_EQ(got.value_or("?"), c.want);
    }
  }
  WriteFile(dir.Sub("eleven"), std::string(11, 'x'));
  // The 11-byte file is refused from its st_size before any read.
  EXPECT_EQ(ReadRegularFile(dir.Sub("eleven"), 10).status().message(),
            "read " + dir.Sub("eleven") + ": larger than 10 bytes");
}

TEST(RereadFileTest, EveryReadSeesTheFileAsItIsNow) {
  TempDir dir;
  const std::string path = dir.Sub("f");
  RereadFile f(path);
  auto missing = f.Read();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "open " + path + ": no such file or directory");

  // Larger than the first buffer, then shorter and longer again, rewritten in place.
  for (const std::string& content : {std::string(10000, 'a') + "end", std::string("short"), std::string(),
                                     std::string(70000, 'b')}) {
    // The 10003-byte content forces the buffer past 4096 bytes, the empty content checks a
    // zero-length view, and 70000 bytes grows the buffer again.
    WriteFile(path, content);
    auto got = f.Read();
    ASSERT_TRUE(got.ok()) << got.status();
    EXPECT_EQ(*got, content);
  }
  // Replaced by another file, and removed: the name counts, not the old descriptor.
  WriteFile(dir.Sub("g"), "replacement");
  // After the rename the old inode has no links, so Read's fstat check reopens the file by its
  // name.
  ASSERT_EQ(rename(dir.Sub("g").c_str(), path.c_str()), 0);
  EXPECT_EQ(f.Read().value_or("?"), "replacement");
  ASSERT_EQ(unlink(path.c_str()), 0);
  // unlink drops the link count to 0; the reopen then fails with ENOENT.
  EXPECT_FALSE(f.Read().ok());
  WriteFile(path, "back");
  EXPECT_EQ(f.Read().value_or("?"), "back");

  // A kernel file is produced afresh by each read from offset 0.
  RereadFile stat("/proc/self/stat");
  auto a = stat.Read();
  ASSERT_TRUE(a.ok()) << a.status();
  const std::string first(*a);
  auto b = stat.Read();
  ASSERT_TRUE(b.ok()) << b.status();
  // The first field, the process id, is the same in both reads, which shows the second read
  // started from offset 0.
  EXPECT_EQ(first.substr(0, first.find(' ')), b->substr(0, b->find(' ')));
  EXPECT_EQ(b->back(), '\n');
}

TEST(FileTest, ListDirSortedWithoutDots) {
  TempDir dir;
  WriteFile(dir.Sub("b"), "");
  WriteFile(dir.Sub("a/x"), "");
  WriteFile(dir.Sub(".hidden"), "");
  // The dot file is kept, and "a" is listed once although it holds "x", because the listing is not
  // recursive.
  EXPECT_EQ(ListDir(dir.path()).value_or(std::vector<std::string>{"?"}), (std::vector<std::string>{".hidden", "a", "b"}));
  EXPECT_EQ(ListDir(dir.Sub("none")).status().message(), "open " + dir.Sub("none") + ": no such file or directory");
  EXPECT_EQ(ListDir(dir.Sub("b")).status().message(), "open " + dir.Sub("b") + ": not a directory");
}

}  // namespace
}  // namespace vexolt::file

namespace vexolt::file {
namespace {

TEST(LineReaderLimitTest, SkipsLinesAboveTheLimitAndGoesOn) {
  testing::TempDir tmp;
  const std::string big(10000, 'x');
  testing::WriteFile(tmp.Sub("f"), "ok\n" + big + "\nnext\r\n" + big);
  int fd = ::open(tmp.Sub("f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The limit is 5000 bytes and both long lines are 10000 bytes; the second long line has no line
  // end, yet both are skipped.
  LineReader reader(fd, "f", 5000);
  std::string line;
  std::vector<std::string> got;
  for (;;) {
    auto r = reader.Next(&line);
    if (absl::IsOutOfRange(r.status())) {
      got.push_back("<too long>");
      // After OutOfRange the reader has already consumed the long line, so the loop simply reads
      // on.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status();
    if (!*r) break;
    got.push_back(line);
  }
  ::close(fd);
  // The CRLF of "next" is stripped even right after a skipped line.
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "<too long>", "next", "<too long>"}));
}

}  // namespace
}  // namespace vexolt::file
