#include "trellax/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteText;

TEST(DeriveRootPath, FollowsTheRules) {
  struct Case {
    std::string exe;
    std::optional<std::string> cwd;
    std::string want;
  };
  const std::string install = "/Users/Shared/Tools/TRELLAX";
  const Case cases[] = {
      {"/Users/Shared/Tools/TRELLAX/bin/trellax", "/", install},
      {"/Users/ann/Downloads/trellax", "/", "/Users/ann/Downloads"},
      {"/usr/local/bin/trellax", "/", "/usr/local"},
      {"/bin/trellax", "/", "/"},
      {"/opt/BIN/trellax", "/", "/opt/BIN"},
      {"/opt/bin2/trellax", "/", "/opt/bin2"},
      {"./trellax", "/Users/ann/work", "/Users/ann/work"},
      {"tools/trellax", "/Users/ann", "/Users/ann/tools"},
      {"bin/trellax", "/srv", "/srv"},
      {"./trellax", std::nullopt, install},
      {"", "/tmp", install},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveRootPath(c.exe, c.cwd, install), c.want) << c.exe;
  }
}

TEST(Layout, FoldersSitBelowTheInstallRoot) {
  Layout layout = MakeLayout("/Users/Shared/Tools/TRELLAX", "/x");
  EXPECT_EQ(layout.BinDir, "/Users/Shared/Tools/TRELLAX/bin");
  EXPECT_EQ(layout.ConfigDir, "/Users/Shared/Tools/TRELLAX/config");
  EXPECT_EQ(layout.LogsDir, "/Users/Shared/Tools/TRELLAX/logs");
  EXPECT_EQ(layout.RescueVaultDir, "/Users/Shared/Tools/TRELLAX/rescue_vault");
  EXPECT_EQ(layout.RollbackDir, "/Users/Shared/Tools/TRELLAX/rollback");
}

TEST(EnsureDirectories, CreatesMissingFoldersAndKeepsExistingModes) {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/Users/Shared/Tools/TRELLAX", temp.path());
  MakeDirs(layout.LogsDir);
  chmod(layout.LogsDir.c_str(), 0700);
  EnsureDirectories(layout);
  for (const auto& dir : {layout.BinDir, layout.ConfigDir, layout.LogsDir, layout.RescueVaultDir,
                          layout.RollbackDir}) {
    struct stat info;
    ASSERT_EQ(stat(dir.c_str(), &info), 0) << dir;
    EXPECT_TRUE(S_ISDIR(info.st_mode));
  }
  struct stat logs;
  ASSERT_EQ(stat(layout.LogsDir.c_str(), &logs), 0);
  EXPECT_EQ(logs.st_mode & 0777, 0700u);
}

TEST(EnsureDirectories, IgnoresAFileInTheWay) {
  TempDir temp;
  WriteText(temp.path() + "/root", "not a folder");
  Layout layout = MakeLayout(temp.path() + "/root/TRELLAX", temp.path());
  EnsureDirectories(layout);  // must simply return
  EXPECT_FALSE(testing_support::PathExists(layout.BinDir));
}

TEST(GetConfigPath, PrefersConfigDirThenRootConfig) {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/copy");
  const std::string primary = layout.ConfigDir + "/brand.json";
  const std::string alternative = temp.path() + "/copy/config/brand.json";

  EXPECT_EQ(getConfigPath(layout, "brand.json"), primary);  // neither exists
  WriteText(alternative, "{}");
  EXPECT_EQ(getConfigPath(layout, "brand.json"), alternative);
  WriteText(primary, "{}");
  EXPECT_EQ(getConfigPath(layout, "brand.json"), primary);
}

TEST(GetConfigPath, SameFileWhenRunningFromTheInstalledCopy) {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/install");
  EXPECT_EQ(getConfigPath(layout, "rat_whitelist.json"),
            temp.path() + "/install/config/rat_whitelist.json");
}

}  // namespace
}  // namespace trellax
