/*
 * Pins the results of the path, file and time helpers in fsutil and timefmt. The file tests work
 * in temporary directories of their own and check what is on disk as well as what was returned.
 * WriteFile, WriteFileAtomic and RemoveAll return an optional error, so EXPECT_FALSE on them means
 * success.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/fsutil.h"
#include "common/timefmt.h"
#include "support/sandbox.h"

namespace {

using testing_support::TempDir;
using testing_support::WriteText;

TEST(PathClean, Table) {
  // Cleaning works on the text alone. In "a/b/../../.." the first two ".." cancel b and a, and the
  // third stays because a relative path has nothing left to drop; "/../a" can't climb above the
  // root.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},        {"/", "/"},        {"//a//b/", "/a/b"},
      {"a/./b", "a/b"}, {"a/../b", "b"},   {"/../a", "/a"},
      {"../a", "../a"}, {"/a/b/..", "/a"}, {"a/b/../../..", ".."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fsutil::Clean(in), want) << in;
  EXPECT_EQ(fsutil::Join({"/Users/Shared/", "/config/", "brand.json"}),
            "/Users/Shared/config/brand.json");
  EXPECT_EQ(fsutil::Dir("/bin/trellax"), "/bin");
  EXPECT_EQ(fsutil::Dir("/bin"), "/");
  EXPECT_EQ(fsutil::Base("/a/b"), "b");
}

TEST(Files, WriteKeepsAnExistingFilesModeAndReadReportsMissing) {
  TempDir temp;
  const std::string path = temp.path() + "/f";
  ASSERT_FALSE(fsutil::WriteFile(path, "one"));
  // The execute bits mark the file: a second write that replaced it with a new one would be likely
  // to lose them.
  chmod(path.c_str(), 0755);
  ASSERT_FALSE(fsutil::WriteFile(path, "two"));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_EQ(fsutil::ReadFile(path).value, "two");

  auto missing = fsutil::ReadFile(temp.path() + "/missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(*missing.error, "open " + temp.path() + "/missing: no such file or directory");
}

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporaryBehind) {
  TempDir temp;
  const std::string path = temp.path() + "/status.json";
  WriteText(path, "old");
  ASSERT_FALSE(fsutil::WriteFileAtomic(path, "new"));
  EXPECT_EQ(fsutil::ReadFile(path).value, "new");
  auto entries = fsutil::ListDir(temp.path());
  ASSERT_TRUE(entries.ok());
  // ListDir reports dot files too, so a leftover temporary would show up here even under a hidden
  // name.
  ASSERT_EQ(entries.value.size(), 1u);
  EXPECT_TRUE(fsutil::WriteFileAtomic(temp.path() + "/no/such/folder/x", "y").has_value());
}

TEST(Files, ListDirSortsByByteOrderAndTellsEntryTypes) {
  TempDir temp;
  WriteText(temp.path() + "/b", "");
  WriteText(temp.path() + "/B", "");
  WriteText(temp.path() + "/.hidden", "");
  testing_support::MakeDirs(temp.path() + "/a");
  ASSERT_EQ(symlink((temp.path() + "/a").c_str(), (temp.path() + "/link").c_str()), 0);
  auto entries = fsutil::ListDir(temp.path());
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& entry : entries.value) names.push_back(entry.name);
  // By byte value '.' (0x2E) comes before 'B' (0x42) and 'B' before 'a' (0x61). The indexes below
  // rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "a", "b", "link"}));
  EXPECT_TRUE(entries.value[2].is_dir);
  // The link leads to a directory, but the entry describes the link itself.
  EXPECT_FALSE(entries.value[4].is_dir);
  EXPECT_TRUE(entries.value[4].is_symlink);
}

TEST(Files, RemoveAllRemovesTreesButNotLinkTargets) {
  TempDir temp;
  WriteText(temp.path() + "/keep/file", "x");
  WriteText(temp.path() + "/tree/sub/file", "x");
  ASSERT_EQ(symlink((temp.path() + "/keep").c_str(), (temp.path() + "/tree/link").c_str()), 0);
  EXPECT_FALSE(fsutil::RemoveAll(temp.path() + "/tree"));
  EXPECT_FALSE(testing_support::PathExists(temp.path() + "/tree"));
  EXPECT_TRUE(testing_support::PathExists(temp.path() + "/keep/file"));
  // A path that doesn't exist counts as already removed.
  EXPECT_FALSE(fsutil::RemoveAll(temp.path() + "/missing"));
}

TEST(TimeFormats, FixedLayoutsInEnglish) {
  // The local formats depend on the process's time zone, and tzset makes the C library read TZ
  // again. Berlin is one hour ahead of UTC in March (08:05:07 becomes 09:05:07 CET) and two in
  // July (07:00 becomes 09:00 CEST).
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const std::time_t when = 1773475507;  // 2026-03-14 08:05:07 UTC
  EXPECT_EQ(timefmt::LocalDateTime(when), "2026-03-14 09:05:07");
  EXPECT_EQ(timefmt::LocalStamp(when), "20260314_090507");
  EXPECT_EQ(timefmt::Rfc1123Local(when), "Sat, 14 Mar 2026 09:05:07 CET");
  EXPECT_EQ(timefmt::Rfc3339Utc(when), "2026-03-14T08:05:07Z");
  const std::time_t summer = 1784012400;  // 2026-07-14 07:00:00 UTC
  EXPECT_EQ(timefmt::Rfc1123Local(summer), "Tue, 14 Jul 2026 09:00:00 CEST");
  // Keeps Berlin time from reaching tests that run later in this process.
  unsetenv("TZ");
  tzset();
}

}  // namespace
