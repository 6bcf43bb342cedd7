#include "agent/toolkits/sys/mounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/points.h"

namespace vexolt::sys {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

struct Lists {
  std::vector<std::string> deviceWhite = {}, deviceBlack = {}, pointWhite = {}, pointBlack = {},
                           fsWhite = {}, fsBlack = {};
};

config::FileSysConfig Filters(const Lists& l) {
  config::FileSysConfig f;
  f.MountDevice = {l.deviceWhite, l.deviceBlack};
  f.MountPoint = {l.pointWhite, l.pointBlack};
  f.FileSystem = {l.fsWhite, l.fsBlack};
  return f;
}

TEST(ListMountPointTest, FiltersTheFixtureHost) {
  struct Case {
    std::string name;
    Lists lists;
    std::vector<MountEntry> want;
  };
  const Case cases[] = {
      {"no white list admits nothing, whatever the black lists hold",
       {.deviceBlack = {"^/dev/vda"}, .pointBlack = {"boot"}, .fsBlack = {"tmpfs"}},
       {}},
      // Each device under /dev once, with its shortest mount point and the flag of its
      // first line: /dev/vda2 was first mounted read-only at /data, later read-write at /;
      // /mnt/b and /mnt/c are equally short, the earlier line wins. Options that are just
      // "ro" (no comma) read as read-write; the octal escape is kept; the three-field
      // /dev/sdz line is skipped.
      {"devices under /dev",
       {.deviceWhite = {"^/dev/"}},
       {{"/dev/vda2", "/", "1"},
        {"/dev/vda1", "/boot", "0"},
        {"/dev/vdb1", "/mnt/b", "1"},
        {"/dev/sdc", "/mnt/usb\\040disk", "0"}}},
      // "boot" matches anywhere: /boot and /mnt/bootstrap go. The black list is applied to
      // each line before the de-duplication, so /dev/vdb1 now comes from its read-write line.
      {"black list matches anywhere",
       {.deviceWhite = {"^/dev/"}, .pointBlack = {"boot"}},
       {{"/dev/vda2", "/", "1"}, {"/dev/vdb1", "/mnt/b", "0"}, {"/dev/sdc", "/mnt/usb\\040disk", "0"}}},
      // Other devices are listed every time: the overlay twice.
      {"filesystem white list, no de-duplication",
       {.fsWhite = {"^overlay$", "^nfs"}},
       {{"overlay", "/var/lib/docker/overlay2/4f1e/merged", "0"},
        {"overlay", "/var/lib/docker/overlay2/4f1e/merged", "0"},
        {"nas:/export", "/mnt/nas", "0"}}},
      // A mount point admits a line whose device the device black list then removes.
      {"black lists win",
       {.deviceBlack = {"^sysfs$"}, .pointWhite = {"^/(run|sys)$"}},
       {{"tmpfs", "/run", "0"}}},
      {"each white list admits on its own",
       {.deviceWhite = {"^nas:"}, .pointWhite = {"^/boot$"}, .fsWhite = {"^tmpfs$"}},
       {{"tmpfs", "/run", "0"},
        {"/dev/vda1", "/boot", "0"},
        {"nas:/export", "/mnt/nas", "0"},
        {"tmpfs", "/dev/shm", "0"}}},
      // An expression that does not compile never matches; the others still work.
      {"bad expression",
       {.fsWhite = {"(", "^tmpfs$"}, .fsBlack = {"["}},
       {{"tmpfs", "/run", "0"}, {"tmpfs", "/dev/shm", "0"}}},
  };
  testing::LogCapture capture;
  for (const Case& c : cases) {
    auto got = ListMountPoint(testing::FixtureHost("df/typical"), Filters(c.lists));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status();
    EXPECT_THAT(*got, ElementsAreArray(c.want)) << c.name;
  }
}

TEST(ListMountPointTest, EdgeTexts) {
  const config::FileSysConfig all = Filters({.fsWhite = {"."}});
  EXPECT_TRUE(parseMounts("", all).empty());
  // Tabs and carriage returns are white space; a last line without a line end counts; a
  // line of any length is read whole.
  const std::string long_point = "/" + std::string(70000, 'x');
  EXPECT_THAT(parseMounts("a\t/a ext4 ro,x 0 0\r\nb " + long_point + " ext4 rw", all),
              ElementsAreArray(std::vector<MountEntry>{{"a", "/a", "1"}, {"b", long_point, "0"}}));
  // The flag needs "ro," at the start; "/dev" itself is under /dev, "/de" is not.
  EXPECT_THAT(parseMounts("/dev /x t rw,ro, 0 0\n/dev /y t ro, 0 0\n/de /z t ro,a\n/de /z t rw\n", all),
              ElementsAreArray(std::vector<MountEntry>{
                  {"/dev", "/x", "0"}, {"/de", "/z", "1"}, {"/de", "/z", "0"}}));
  // A later, shorter mount point of a /dev device replaces the listed one; a longer does not.
  EXPECT_THAT(parseMounts("/dev/a /long t ro, 0 0\n/dev/a /l t rw 0 0\n/dev/a /longer t rw 0 0\n", all),
              ElementsAreArray(std::vector<MountEntry>{{"/dev/a", "/l", "1"}}));
}

TEST(ListMountPointTest, MissingFileIsAnError) {
  testing::TempDir dir;
  auto got = ListMountPoint(common::HostPaths::Rooted(dir.path()), Filters({.fsWhite = {"."}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(std::string(got.status().message()),
            "open " + dir.path() + "/proc/mounts: no such file or directory");
}

}  // namespace
}  // namespace vexolt::sys
