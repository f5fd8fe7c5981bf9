#include "trellax/vault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "common/fsutil.h"
#include "common/unicode.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// 2026-03-14 09:05:07 UTC, a Saturday.
constexpr std::time_t kStart = 1773479107;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto listing = fsutil::ListDir(dir);
  for (const auto& entry : listing.value) names.push_back(entry.name);
  return names;
}

// The folder of a staging that met no failure.
std::string Clean(const StagedVault& staged) {
  EXPECT_TRUE(staged.problems.empty()) << staged.problems.front();
  return staged.path;
}

// Local time is UTC while a test runs, so stamps are predictable.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    umask_ = umask(022);
    ResolveUserFolders(layout, geteuid(), "");
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    umask(umask_);
  }

  // A clock that moves one second per reading, to tell the folder's stamp from the note's.
  VaultClock Ticking(std::time_t start) {
    return [now = start]() mutable { return now++; };
  }

  TempDir temp;
  std::string home = temp.path() + "/home";
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/app");
  std::string states = home + "/Library/Saved Application State";

 private:
  std::optional<std::string> saved_tz_;
  mode_t umask_ = 022;
};

TEST_F(VaultTest, CopiesTheFiveSourcesAndWritesTheNote) {
  WriteText(states + "/com.apple.Safari.savedState/windows.plist", "safari windows");
  WriteText(states + "/com.apple.Safari.savedState/.hidden/data.data", "nested");
  WriteText(home + "/Library/Safari/LastSession.plist", "last session");
  WriteText(states + "/com.google.Chrome.savedState/windows.plist", "chrome");
  WriteText(states + "/com.microsoft.edgemac.savedState/windows.plist", "edge");
  WriteText(states + "/org.mozilla.firefox.savedState/windows.plist", "firefox");
  // Not part of the vault: Safari's other files.
  WriteText(home + "/Library/Safari/History.db", "history");
  chmod((home + "/Library/Safari/LastSession.plist").c_str(), 0600);

  const std::string vault = Clean(StageRescueVault(layout, home, Ticking(kStart)));
  EXPECT_EQ(vault, layout.UserVaultDir + "/20260314_090507");
  EXPECT_EQ(Names(layout.UserVaultDir), std::vector<std::string>{"20260314_090507"});
  EXPECT_EQ(Names(vault),
            (std::vector<std::string>{"LastSession.plist", "RESCUE_INSTRUCTIONS.txt",
                                      "com.apple.Safari.savedState", "com.google.Chrome.savedState",
                                      "com.microsoft.edgemac.savedState",
                                      "org.mozilla.firefox.savedState"}));
  // Browser sessions hold cookies and tokens: only this user may enter or read them.
  EXPECT_EQ(ModeOf(vault), 0700u);
  EXPECT_EQ(ModeOf(vault + "/com.apple.Safari.savedState"), 0700u);
  EXPECT_EQ(ModeOf(vault + "/com.apple.Safari.savedState/windows.plist"), 0600u);
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState/windows.plist"), "safari windows");
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState/.hidden/data.data"), "nested");
  EXPECT_EQ(ReadText(vault + "/LastSession.plist"), "last session");
  EXPECT_EQ(ModeOf(vault + "/LastSession.plist"), 0600u);
  EXPECT_EQ(ReadText(vault + "/com.google.Chrome.savedState/windows.plist"), "chrome");
  EXPECT_EQ(ReadText(vault + "/com.microsoft.edgemac.savedState/windows.plist"), "edge");
  EXPECT_EQ(ReadText(vault + "/org.mozilla.firefox.savedState/windows.plist"), "firefox");

  // The note takes the time again after copying.
  const std::string note = vault + "/RESCUE_INSTRUCTIONS.txt";
  EXPECT_EQ(ReadText(note),
            "TRELLAX VoroReraro \u2014 Browser Session Rescue Vault\n"
            "===============================================\n"
            "Timestamp: Sat, 14 Mar 2026 09:05:08 UTC\n"
            "\n"
            "These session states were safely staged aside during emergency scam defusal\n"
            "to prevent malicious reload loops from automatically reopening.\n"
            "\n"
            "If legitimate work tabs need to be reviewed or restored, an IT technician\n"
            "can inspect or restore these saved state folders to:\n"
            "  ~/Library/Saved Application State/\n");
  EXPECT_EQ(ModeOf(note), 0600u);
  const auto lines = Lines(ReadText(note));
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(unicode::CodePointCount(lines[0]), 49u);
  EXPECT_EQ(lines[1].size(), 47u);
  // The sources stay where they are.
  EXPECT_TRUE(PathExists(home + "/Library/Safari/LastSession.plist"));
}

// Every session state the lockout reset removes is staged, not only the five fixed items, each
// under its own name; the staging says which sources it saved whole.
TEST_F(VaultTest, StagesEverySessionStateTheResetRemoves) {
  const std::string sandboxed = home +
                                "/Library/Containers/com.apple.Safari/Data/Library/Saved "
                                "Application State/com.apple.Safari.savedState";
  WriteText(states + "/com.apple.Safari.savedState/windows.plist", "safari");
  WriteText(home + "/Library/Safari/LastSession.plist", "last session");
  WriteText(sandboxed + "/windows.plist", "sandboxed safari");
  const char* const others[] = {
      "com.apple.SafariTechnologyPreview.savedState",
      "com.google.Chrome.canary.savedState",
      "com.brave.Browser.savedState",
      "company.thebrowser.Browser.savedState",
      "com.operasoftware.Opera.savedState",
      "com.vivaldi.Vivaldi.savedState",
  };
  for (const char* name : others) WriteText(states + "/" + name + "/windows.plist", name);
  WriteText(states + "/com.apple.Terminal.savedState/windows.plist", "not a browser");

  const StagedVault staged = StageRescueVault(layout, home, Ticking(kStart));
  const std::string vault = Clean(staged);
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState/windows.plist"), "safari");
  EXPECT_EQ(ReadText(vault + "/LastSession.plist"), "last session");
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState (container)/windows.plist"),
            "sandboxed safari");
  for (const char* name : others) {
    EXPECT_EQ(ReadText(vault + "/" + name + "/windows.plist"), name);
    EXPECT_EQ(ModeOf(vault + "/" + name), 0700u) << name;
    EXPECT_EQ(ModeOf(vault + "/" + name + "/windows.plist"), 0600u) << name;
  }
  EXPECT_FALSE(PathExists(vault + "/com.apple.Terminal.savedState"));
  EXPECT_EQ(Names(vault).size(), 10u);  // the nine sources and the note

  std::set<std::string> want = {states + "/com.apple.Safari.savedState",
                                home + "/Library/Safari/LastSession.plist", sandboxed};
  for (const char* name : others) want.insert(states + "/" + name);
  EXPECT_EQ(staged.saved, want);
}

// A source with anything in it that the copy could not take whole is not saved, though the
// rest of it is copied; the other sources are saved.
TEST_F(VaultTest, ASourceNotCopiedWholeIsNotSaved) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> plant;  // an entry in Brave's saved state
  };
  const std::string elsewhere = temp.path() + "/elsewhere";
  WriteText(elsewhere + "/file", "x");
  const Case cases[] = {
      {"a pipe", [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/p").c_str(), 0600), 0); }},
      {"a socket",
       [](const std::string& dir) {
         ASSERT_EQ(mknod((dir + "/p").c_str(), S_IFSOCK | 0600, 0), 0);
       }},
      {"a link to a folder",
       [&](const std::string& dir) {
         ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/p").c_str()), 0);
       }},
      {"a dangling link",
       [&](const std::string& dir) {
         ASSERT_EQ(symlink((elsewhere + "/gone").c_str(), (dir + "/p").c_str()), 0);
       }},
      // The kernel answers a read at address 0 of a process's memory with an I/O error.
      {"an unreadable file",
       [](const std::string& dir) {
         ASSERT_EQ(symlink("/proc/self/mem", (dir + "/p").c_str()), 0);
       }},
  };
  const std::string brave = states + "/com.brave.Browser.savedState";
  const std::string chrome = states + "/com.google.Chrome.savedState";
  for (const Case& c : cases) {
    ASSERT_EQ(fsutil::RemoveAll(home), std::nullopt);
    WriteText(brave + "/windows.plist", "brave");
    WriteText(chrome + "/windows.plist", "chrome");
    c.plant(brave);

    const StagedVault staged = StageRescueVault(layout, home, Ticking(kStart));
    ASSERT_EQ(staged.problems.size(), 1u) << c.name;
    EXPECT_NE(staged.problems[0].find(brave + "/p"), std::string::npos)
        << c.name << ": " << staged.problems[0];
    EXPECT_EQ(staged.saved, std::set<std::string>{chrome}) << c.name;
    EXPECT_EQ(ReadText(staged.path + "/com.brave.Browser.savedState/windows.plist"), "brave")
        << c.name;
  }
}

TEST_F(VaultTest, NothingToCopyLeavesOnlyTheNote) {
  MakeDirs(home);
  const std::string vault = Clean(StageRescueVault(layout, home, Ticking(kStart)));
  EXPECT_EQ(vault, layout.UserVaultDir + "/20260314_090507");
  EXPECT_EQ(Names(vault), std::vector<std::string>{"RESCUE_INSTRUCTIONS.txt"});
}

TEST_F(VaultTest, SameSecondGetsTheFirstFreeSuffixAndLeavesTheFirstAlone) {
  WriteText(states + "/com.google.Chrome.savedState/a.plist", "first");
  const VaultClock fixed = [] { return kStart; };
  const std::string first = Clean(StageRescueVault(layout, home, fixed));
  WriteText(first + "/RESCUE_INSTRUCTIONS.txt", "scribbled");

  ASSERT_EQ(fsutil::RemoveAll(states + "/com.google.Chrome.savedState/a.plist"), std::nullopt);
  WriteText(states + "/com.google.Chrome.savedState/b.plist", "second");
  const std::string second = Clean(StageRescueVault(layout, home, fixed));
  const std::string third = Clean(StageRescueVault(layout, home, fixed));
  EXPECT_EQ(second, first + "-2");
  EXPECT_EQ(third, first + "-3");
  EXPECT_EQ(Names(second + "/com.google.Chrome.savedState"), std::vector<std::string>{"b.plist"});
  EXPECT_EQ(ReadText(first + "/RESCUE_INSTRUCTIONS.txt"), "scribbled");  // untouched
  EXPECT_EQ(Lines(ReadText(second + "/RESCUE_INSTRUCTIONS.txt")).size(), 10u);
}

// Another account made the coming second's folder in advance, with the note linked to the
// user's shell start-up file and a session folder linked to a place it can read: nothing is
// written through either, and the staging goes to a folder of its own.
TEST_F(VaultTest, AFolderPlantedInAdvanceIsNeverUsed) {
  WriteText(states + "/com.google.Chrome.savedState/cookies", "secret session");
  WriteText(home + "/.zshrc", "export PATH\n");
  const std::string planted = layout.UserVaultDir + "/20260314_090507";
  const std::string loot = temp.path() + "/loot";
  MakeDirs(loot);
  MakeDirs(planted);
  ASSERT_EQ(symlink((home + "/.zshrc").c_str(), (planted + "/RESCUE_INSTRUCTIONS.txt").c_str()), 0);
  ASSERT_EQ(symlink(loot.c_str(), (planted + "/com.google.Chrome.savedState").c_str()), 0);
  // A whole folder linked in as the next name is passed over too.
  ASSERT_EQ(symlink(loot.c_str(), (planted + "-2").c_str()), 0);

  const std::string vault = Clean(StageRescueVault(layout, home, Ticking(kStart)));
  EXPECT_EQ(vault, planted + "-3");
  EXPECT_EQ(ReadText(home + "/.zshrc"), "export PATH\n");
  EXPECT_TRUE(Names(loot).empty());
  EXPECT_EQ(ReadText(vault + "/com.google.Chrome.savedState/cookies"), "secret session");
  EXPECT_EQ(Lines(ReadText(vault + "/RESCUE_INSTRUCTIONS.txt")).size(), 10u);
  struct stat info;
  ASSERT_EQ(lstat(vault.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
}

TEST_F(VaultTest, NoHomeCreatesNothing) {
  ASSERT_EQ(fsutil::RemoveAll(layout.UserVaultDir), std::nullopt);
  const StagedVault none = StageRescueVault(layout, "", Ticking(kStart));
  EXPECT_EQ(none.path, "");
  EXPECT_TRUE(none.problems.empty());
  EXPECT_FALSE(PathExists(layout.UserVaultDir));
}

TEST_F(VaultTest, StagesInTheAccountsPrivateFolderAndAnUnusableVaultStillGivesThePath) {
  MakeDirs(home);
  const std::string vault = Clean(StageRescueVault(layout, home, Ticking(kStart)));
  EXPECT_EQ(vault, layout.RescueVaultDir + "/" + std::to_string(geteuid()) + "/20260314_090507");
  EXPECT_TRUE(PathExists(vault + "/RESCUE_INSTRUCTIONS.txt"));
  EXPECT_EQ(ModeOf(layout.UserVaultDir), 0700u);

  // Only ResolveUserFolders makes the account's folder, private: the staging never makes it.
  Layout unresolved = MakeLayout(temp.path() + "/unresolved", temp.path() + "/app");
  const StagedVault missing = StageRescueVault(unresolved, home, Ticking(kStart));
  EXPECT_EQ(missing.path, unresolved.UserVaultDir + "/20260314_090507");
  ASSERT_EQ(missing.problems.size(), 1u);
  EXPECT_FALSE(PathExists(unresolved.UserVaultDir));

  // A file where the vault folder should go: nothing can be written, the path is returned and
  // nothing counts as saved.
  Layout blocked = MakeLayout(temp.path() + "/other", temp.path() + "/app");
  WriteText(blocked.UserVaultDir, "a file");
  WriteText(states + "/com.google.Chrome.savedState/windows.plist", "chrome");
  const StagedVault unusable = StageRescueVault(blocked, home, Ticking(kStart));
  EXPECT_EQ(unusable.path, blocked.UserVaultDir + "/20260314_090507");
  ASSERT_EQ(unusable.problems.size(), 1u);
  EXPECT_NE(unusable.problems[0].find(blocked.UserVaultDir), std::string::npos)
      << unusable.problems[0];
  EXPECT_TRUE(unusable.saved.empty());
  EXPECT_EQ(ReadText(blocked.UserVaultDir), "a file");
}

TEST_F(VaultTest, WhatCouldNotBeCopiedIsReportedAndTheRestIsKept) {
  WriteText(states + "/com.google.Chrome.savedState/windows.plist", "chrome");
  // A saved file that cannot be read (the kernel answers a read at address 0 of a process's
  // memory with an I/O error): it cannot be copied, and that must be said.
  ASSERT_EQ(symlink("/proc/self/mem", (states + "/com.google.Chrome.savedState/data.data").c_str()),
            0);
  const StagedVault staged = StageRescueVault(layout, home, Ticking(kStart));
  ASSERT_EQ(staged.problems.size(), 1u);
  EXPECT_NE(staged.problems[0].find("data.data"), std::string::npos) << staged.problems[0];
  EXPECT_EQ(ReadText(staged.path + "/com.google.Chrome.savedState/windows.plist"), "chrome");
  EXPECT_TRUE(PathExists(staged.path + "/RESCUE_INSTRUCTIONS.txt"));
}

}  // namespace
}  // namespace trellax
