/*
 * Checks how the install root is derived from the program's path, which folders hang below it, how
 * missing ones are made and where a config file is looked up. The filesystem tests work in a
 * TempDir of their own: MakeLayout builds the paths, EnsureDirectories makes the shared folders,
 * and ResolveUserFolders then settles the per-account ones in the Layout it is given.
 */
#include "trellax/layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::MakeDirs;
using testing_support::OwnerAndMode;
using testing_support::PathExists;
using testing_support::TempDir;
using testing_support::WriteText;

TEST(DeriveRootPath, FollowsTheRules) {
  struct Case {
    std::string exe;
    std::optional<std::string> cwd;
    std::string want;
  };
  const std::string install = "/Users/Shared/Tools/TRELLAX";
  // A relative path is first joined to the current folder, then the file name goes, then a last
  // folder called exactly "bin". So bin/trellax in /srv becomes /srv/bin/trellax, /srv/bin and
  // finally /srv, while BIN and bin2 stay. An empty path, or a relative one without a current
  // folder, falls back to the install root.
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
  // The second root, /x, shows up in none of the results: these folders come from the first.
  Layout layout = MakeLayout("/Users/Shared/Tools/TRELLAX", "/x");
  EXPECT_EQ(layout.BinDir, "/Users/Shared/Tools/TRELLAX/bin");
  EXPECT_EQ(layout.ConfigDir, "/Users/Shared/Tools/TRELLAX/config");
  EXPECT_EQ(layout.LogsDir, "/Users/Shared/Tools/TRELLAX/logs");
  EXPECT_EQ(layout.RescueVaultDir, "/Users/Shared/Tools/TRELLAX/rescue_vault");
  EXPECT_EQ(layout.RollbackDir, "/Users/Shared/Tools/TRELLAX/rollback");
  // The running user's own folders until ResolveUserFolders decides.
  const std::string uid = std::to_string(geteuid());
  EXPECT_EQ(layout.UserLogsDir, "/Users/Shared/Tools/TRELLAX/logs/" + uid);
  EXPECT_EQ(layout.UserVaultDir, "/Users/Shared/Tools/TRELLAX/rescue_vault/" + uid);
}

TEST(ResolveUserFolders, EachAccountGetsItsOwnPrivateFolderOrItsHomeWhenTheNameIsTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's folder needs root to plant";
  constexpr uid_t kAccount = 501;
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    bool take_logs;   // another account made logs/501 first
    bool take_vault;  // another account made rescue_vault/501 first
  };
  const Case cases[] = {
      {"both free", false, false},
      {"logs taken", true, false},
      {"vault taken", false, true},
      {"both taken", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string home = temp.path() + "/home";
    MakeDirs(home);
    Layout layout = MakeLayout(temp.path() + "/Users/Shared/Tools/TRELLAX", temp.path());
    EnsureDirectories(layout);
    for (const auto& [taken, parent] :
         {std::pair{c.take_logs, layout.LogsDir}, std::pair{c.take_vault, layout.RescueVaultDir}}) {
      // With the sticky bit any account may add a name here, but an ordinary account cannot remove
      // one that belongs to another. Both parents get this mode, so it is set before the free ones
      // are passed over.
      chmod(parent.c_str(), 01777);
      if (!taken) continue;
      MakeDirs(parent + "/501");
      ASSERT_EQ(chown((parent + "/501").c_str(), kOther, kOther), 0);
    }
    // Rewrites UserLogsDir and UserVaultDir in place and returns one note for each name found
    // taken.
    const std::vector<std::string> notes = ResolveUserFolders(layout, kAccount, home);

    std::vector<std::string> expected_notes;
    const std::string logs_fallback = home + "/Library/Logs/TRELLAX";
    const std::string vault_fallback = home + "/Library/Application Support/TRELLAX/rescue_vault";
    EXPECT_EQ(layout.UserLogsDir, c.take_logs ? logs_fallback : layout.LogsDir + "/501");
    EXPECT_EQ(layout.UserVaultDir, c.take_vault ? vault_fallback : layout.RescueVaultDir + "/501");
    // The test runs as root, so a folder merely created would belong to uid 0; it must be handed
    // to the account, in the fallback place too.
    EXPECT_EQ(OwnerAndMode(layout.UserLogsDir), "501 0700");
    EXPECT_EQ(OwnerAndMode(layout.UserVaultDir), "501 0700");
    if (c.take_logs) {
      expected_notes.push_back("PRIVATE_FOLDER_TAKEN: " + layout.LogsDir +
                               "/501 owned by uid 4242; using " + logs_fallback);
      EXPECT_EQ(OwnerAndMode(layout.LogsDir + "/501"), "4242 0755");  // left as it was
    }
    if (c.take_vault) {
      expected_notes.push_back("PRIVATE_FOLDER_TAKEN: " + layout.RescueVaultDir +
                               "/501 owned by uid 4242; using " + vault_fallback);
    }
    // The whole list is compared: empty when both names are free, logs before vault when both are
    // taken.
    EXPECT_EQ(notes, expected_notes);
  }
}

TEST(ResolveUserFolders, WithoutAHomeATakenNameStaysAndNothingIsMadeElsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "another account's folder needs root to plant";
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/TRELLAX", temp.path());
  EnsureDirectories(layout);
  const std::string mine = layout.LogsDir + "/" + std::to_string(geteuid());
  MakeDirs(mine);
  ASSERT_EQ(chown(mine.c_str(), 4242, 4242), 0);
  // Without a home there is no fallback, so the folder of uid 4242 stays the log folder and no
  // note is returned.
  EXPECT_TRUE(ResolveUserFolders(layout, geteuid(), "").empty());
  EXPECT_EQ(layout.UserLogsDir, mine);
  // Past the skip geteuid() is 0, hence this owner; the vault's name was free and is made as
  // usual.
  EXPECT_EQ(OwnerAndMode(layout.UserVaultDir), "0 0700");
  EXPECT_FALSE(PathExists(temp.path() + "/Library"));
}

TEST(EnsureDirectories, CreatesMissingFoldersAndKeepsExistingModes) {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/Users/Shared/Tools/TRELLAX", temp.path());
  MakeDirs(layout.LogsDir);
  // Set before the call, so that a changed mode would show in the last check.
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
  // A plain file as a parent makes any mkdir below it fail.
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

  // The steps build on one another: with neither file the primary path is returned although
  // nothing is there, with only the copy's file that one wins, with both the primary does.
  EXPECT_EQ(getConfigPath(layout, "brand.json"), primary);  // neither exists
  WriteText(alternative, "{}");
  EXPECT_EQ(getConfigPath(layout, "brand.json"), alternative);
  WriteText(primary, "{}");
  EXPECT_EQ(getConfigPath(layout, "brand.json"), primary);
}

TEST(GetConfigPath, SameFileWhenRunningFromTheInstalledCopy) {
  TempDir temp;
  // With equal roots the two candidates are one path, returned even though no file exists.
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/install");
  EXPECT_EQ(getConfigPath(layout, "rat_whitelist.json"),
            temp.path() + "/install/config/rat_whitelist.json");
}

}  // namespace
}  // namespace trellax
