// The sentry's entry through the real program: folders, branding, flags, dispatch.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace {

using testing_support::Lines;
using testing_support::PathExists;
using testing_support::Sandbox;

// The usage text after its first line.
const std::string kUsageTail = testing_support::Golden("trellax_usage.txt");

const char* const kVersionLine = "TRELLAX 0.1.0-alpha (Universal2 Mach-O Closed Binary)\n";

// A failed ASSERT here returns from this helper only, so the calling test carries on with its next
// statement.
void ExpectFoldersCreated(const Sandbox& box) {
  for (const char* name : {"bin", "config", "logs", "rescue_vault", "rollback"}) {
    struct stat info;
    const std::string path = box.InstallRoot() + "/" + name;
    ASSERT_EQ(stat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
  }
  // The account's own folders: private whatever the umask.
  for (const std::string& path : {box.UserLogsDir(), box.UserVaultDir()}) {
    struct stat info;
    // lstat does not follow links, so a symbolic link standing in for the folder fails the
    // directory check below.
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    // The mask keeps the setuid, setgid and sticky bits as well, so 01700 would fail just as 0755
    // does.
    EXPECT_EQ(info.st_mode & 07777, 0700u) << path;
    EXPECT_EQ(info.st_uid, geteuid()) << path;
  }
}

TEST(Entry, VersionCreatesTheTreeAndPrintsOnlyTheVersion) {
  Sandbox box;
  // The tree must be absent beforehand, or the folders found at the end would not prove that this
  // run made them.
  ASSERT_FALSE(PathExists(box.InstallRoot()));
  // The version flag has to win over --daemon: the run prints one line and ends instead of
  // entering the loop.
  auto run = box.Run("trellax", {"--version", "--daemon"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kVersionLine);
  EXPECT_EQ(run.err, "");
  ExpectFoldersCreated(box);
}

TEST(Entry, HelpPrintsUsageOnStandardErrorAfterCreatingFolders) {
  for (const char* flag : {"--help", "-help", "-h", "--h"}) {
    // A new sandbox for each spelling keeps folders made by one run from satisfying the check of
    // the next.
    Sandbox box;
    const std::string program = box.ProgramPath("trellax");
    auto run = box.Run("trellax", {flag});
    EXPECT_EQ(run.exit_code, 0) << flag;
    EXPECT_EQ(run.out, "") << flag;
    EXPECT_EQ(run.err, "Usage of " + program + ":\n" + kUsageTail) << flag;
    ExpectFoldersCreated(box);
  }
}

TEST(Entry, UsageNamesTheProgramAsInvoked) {
  Sandbox box;
  // The last argument sets the name the program sees for itself, while the file started is still
  // the full path.
  auto run = box.RunAt(box.ProgramPath("trellax"), {"-h"}, "", 30, std::string("./trellax"));
  EXPECT_EQ(run.err, std::string("Usage of ./trellax:\n") + kUsageTail);
}

TEST(Entry, FlagErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name a flag with one dash however it was typed, so --scan is reported as -scan; only
  // the syntax error repeats the argument unchanged, as ---rat.
  const Case cases[] = {
      {{"--scan"}, "flag provided but not defined: -scan"},
      {{"--autostart"}, "flag needs an argument: -autostart"},
      {{"--daemon=maybe"}, "invalid boolean value \"maybe\" for -daemon: parse error"},
      {{"---rat"}, "bad flag syntax: ---rat"},
  };
  for (const auto& c : cases) {
    Sandbox box;
    const std::string program = box.ProgramPath("trellax");
    auto run = box.Run("trellax", c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, c.message + "\nUsage of " + program + ":\n" + kUsageTail);
    ExpectFoldersCreated(box);
  }
}

TEST(Entry, AutostartValueIsComparedInLowerCaseButNotTrimmed) {
  Sandbox box;
  // The flag itself parses, so a bad value exits with 0 and answers on standard output, unlike the
  // flag errors above. The leading space alone makes " enable" differ from "enable".
  auto invalid = box.Run("trellax", {"--autostart", " enable"});
  EXPECT_EQ(invalid.exit_code, 0);
  EXPECT_EQ(invalid.out, "Invalid argument. Use: --autostart [status|enable|disable]\n");
  auto other = box.Run("trellax", {"--autostart=bogus"});
  EXPECT_EQ(other.out, "Invalid argument. Use: --autostart [status|enable|disable]\n");
}

}  // namespace
