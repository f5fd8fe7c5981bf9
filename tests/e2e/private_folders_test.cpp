// Each account's logs and rescue vault live in folders of its own, through the real program:
// what another account planted in the shared folders beforehand reaches nothing of the user's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "support/sandbox.h"

namespace {

using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::OwnerAndMode;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WriteText;

// No account of this machine has it: "another account of the Mac".
constexpr uid_t kOther = 4242;

// The shared folders as the installer leaves them: root's, sticky, writable by all.
struct Machine : Sandbox {
  Machine() {
    AddFakes({"osascript", "killall", "dscacheutil", "networksetup", "ps"});
    ListRealProcesses({});
    for (const char* name : {"logs", "rescue_vault"}) {
      MakeDirs(InstallRoot() + "/" + name);
      chmod((InstallRoot() + "/" + name).c_str(), 01777);
    }
  }
  std::string HomeLogs() const { return home() + "/Library/Logs/TRELLAX"; }
};

// The stamps of the coming seconds, as the sentry names vault folders and reports (the sandbox
// runs in UTC).
std::vector<std::string> ComingStamps(int seconds) {
  std::vector<std::string> stamps;
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < seconds; ++i) {
    const std::time_t when = now + i;
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &utc);
    stamps.emplace_back(text, length);
  }
  return stamps;
}

class PrivateFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "another account's plants need root to make";
  }
};

TEST_F(PrivateFolders, AnotherAccountHoldingTheLogFolderSendsTheLogsToTheHome) {
  Machine box;
  const std::string taken = box.UserLogsDir();
  MakeDirs(taken);
  chmod(taken.c_str(), 0777);
  ASSERT_EQ(lchown(taken.c_str(), kOther, kOther), 0);

  const auto first = box.Run("trellax", {"--tech"}, "0\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto second = box.Run("trellax", {"--tech"}, "4\n5\n0\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;

  // Named once per run, in the log the account now uses.
  const std::string note =
      "PRIVATE_FOLDER_TAKEN: " + taken + " owned by uid 4242; using " + box.HomeLogs();
  const auto lines = Lines(ReadText(box.HomeLogs() + "/trellax_sentinel.log"));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(line.substr(22), note);
  EXPECT_NE(second.out.find("--- RECENT LOG ENTRIES ---\n  " + lines[0] + "\n  " + lines[1] + "\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(OwnerAndMode(box.HomeLogs()), std::to_string(geteuid()) + " 0700");
  // The planted folder is left as it was, and nothing went into it.
  EXPECT_EQ(OwnerAndMode(taken), "4242 0777");
  EXPECT_TRUE(fsutil::ListDir(taken).value.empty());
  // The vault's name was free: it stays in the shared tree, private.
  EXPECT_NE(second.out.find("  Inspecting Rescue Vault at: " + box.UserVaultDir() + "\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(OwnerAndMode(box.UserVaultDir()), std::to_string(geteuid()) + " 0700");

  // The agent's output files go to the same folder.
  box.AddLaunchd();
  const auto enable = box.Run("trellax", {"--autostart", "enable"});
  ASSERT_EQ(enable.out.rfind("Autostart enabled.\n", 0), 0u) << enable.out << enable.err;
  const std::string plist =
      ReadText(box.home() + "/Library/LaunchAgents/com.ondracor.trellax.sentry.plist");
  EXPECT_NE(plist.find("    <key>StandardOutPath</key>\n    <string>" + box.HomeLogs() +
                       "/sentry_daemon.log</string>\n    <key>StandardErrorPath</key>\n"
                       "    <string>" +
                       box.HomeLogs() + "/sentry_daemon_err.log</string>\n"),
            std::string::npos)
      << plist;
}

// Every name the panic and the purge could take in the coming seconds, made in advance by
// another account in the shared folders: the account's own folders hold the vault and report.
TEST_F(PrivateFolders, NamesPlantedInTheSharedFoldersChangeNothing) {
  Machine box;
  const std::string shared_vault = box.InstallRoot() + "/rescue_vault";
  const std::string shared_logs = box.InstallRoot() + "/logs";
  for (const std::string& stamp : ComingStamps(5)) {
    for (int suffix = 1; suffix <= 1000; ++suffix) {
      const std::string tail = suffix == 1 ? "" : "-" + std::to_string(suffix);
      ASSERT_EQ(mkdir((shared_vault + "/" + stamp + tail).c_str(), 0700), 0);
      ASSERT_EQ(lchown((shared_vault + "/" + stamp + tail).c_str(), kOther, kOther), 0);
    }
    const std::string report = shared_logs + "/incident_report_" + stamp + ".txt";
    WriteText(report, "forged");
    ASSERT_EQ(lchown(report.c_str(), kOther, kOther), 0);
  }
  WriteText(box.home() + "/Library/Safari/LastSession.plist", "last session");

  const auto panic = box.Run("trellax", {"--panic"});
  ASSERT_EQ(panic.exit_code, 0) << panic.err;
  const std::string staged = "  ✓ Active session staged to Rescue Vault: ";
  std::string vault;
  for (const auto& line : Lines(panic.out)) {
    if (line.rfind(staged, 0) == 0) vault = line.substr(staged.size());
  }
  EXPECT_EQ(vault.rfind(box.UserVaultDir() + "/", 0), 0u) << panic.out;
  EXPECT_EQ(ReadText(vault + "/LastSession.plist"), "last session");

  const auto purge = box.Run("trellax", {"--purge"}, "", 60);
  ASSERT_EQ(purge.exit_code, 0) << purge.err;
  const std::string saved =
      " Incident report saved to:\n    " + box.UserLogsDir() + "/incident_report_";
  EXPECT_NE(purge.out.find(saved), std::string::npos) << purge.out;
}

// A second name of the customer's shell start-up file where the log belongs is never appended
// to, and the event is still done.
TEST_F(PrivateFolders, AHardLinkPlantedAsTheLogIsNotAppendedTo) {
  Machine box;
  const std::string zshrc = box.home() + "/.zshrc";
  WriteText(zshrc, "export PATH=/usr/bin\n");
  MakeDirs(box.UserLogsDir());
  ASSERT_EQ(link(zshrc.c_str(), (box.UserLogsDir() + "/trellax_sentinel.log").c_str()), 0);
  box.AddLaunchd();
  const auto run = box.Run("trellax", {"--autostart", "disable"});
  EXPECT_EQ(run.out, "Autostart disabled.\n");
  EXPECT_EQ(ReadText(zshrc), "export PATH=/usr/bin\n");
}

// A log made into a 6 GiB sparse file, then a few lines appended: the log view reads only its
// tail, so it answers at once with little memory.
TEST_F(PrivateFolders, TheLogViewOfAHugeLogReadsOnlyItsTail) {
  Machine box;
  MakeDirs(box.UserLogsDir());
  const std::string log = box.UserLogsDir() + "/trellax_sentinel.log";
  const std::string tail =
      "cut off\n[2026-03-14 09:05:07] PANIC_DEFUSAL: one\n[2026-03-14 09:05:08] PANIC_DEFUSAL: "
      "two\n";
  {
    const fsutil::UniqueFd file(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_TRUE(file.valid());
    constexpr off_t kSixGiB = off_t{6} << 30;
    ASSERT_EQ(ftruncate(file.get(), kSixGiB), 0);
    ASSERT_EQ(pwrite(file.get(), tail.data(), tail.size(), kSixGiB),
              static_cast<ssize_t>(tail.size()));
  }

  const auto run = box.Run("trellax", {"--tech"}, "4\n0\n", 20);
  EXPECT_FALSE(run.timed_out);
  EXPECT_NE(run.out.find("--- RECENT LOG ENTRIES ---\n"
                         "  [2026-03-14 09:05:07] PANIC_DEFUSAL: one\n"
                         "  [2026-03-14 09:05:08] PANIC_DEFUSAL: two\n\n"),
            std::string::npos)
      << run.out.substr(0, 2000);
  // The line the window began in, zeros and all, is not shown.
  EXPECT_EQ(run.out.find("cut off"), std::string::npos);
  EXPECT_EQ(run.out.find("\\x00"), std::string::npos);
  // Far below the log's size: the whole file was never held.
  struct rusage usage;
  ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
  EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "kB";
}

}  // namespace
