#include "trellax/panic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "common/fsutil.h"
#include "support/fake_port.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakePort;
using testing_support::Lines;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WriteText;

const std::vector<std::string> kNames = {
    "Safari", "Google Chrome", "Microsoft Edge", "Brave Browser", "firefox",  "Firefox",   "Opera",
    "Arc",    "Orion",         "Vivaldi",        "Floorp",        "Waterfox", "LibreWolf",
};

TEST(TerminateAllBrowsers, AsksPolitelyThenForcesEveryNameAfterAPause) {
  FakePort port;
  TerminateAllBrowsers(port);
  std::vector<std::string> want;
  for (const auto& name : kNames) want.push_back("SignalApplications " + name);
  want.emplace_back("Sleep 50 ms");  // between the two rounds
  for (const auto& name : kNames) want.push_back("SignalApplications -9 " + name);
  EXPECT_EQ(port.calls, want);
  EXPECT_EQ(port.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)});
}

// A sandboxed home and installation, every command the defusal runs a fake.
struct Defusal {
  Sandbox box;
  FakePort port;
  testing_support::TempDir install;
  Context ctx;
  std::ostringstream out;

  Defusal() {
    ctx.layout = MakeLayout(install.path() + "/TRELLAX", install.path() + "/app");
    EnsureDirectories(ctx.layout);
    ResolveUserFolders(ctx.layout, geteuid(), "");
    ctx.home = box.home();
    ctx.out = &out;
    ctx.port = &port;
  }
  void Run() {
    ctx.brand = DefaultBrandConfig();
    RunPanicDefusal(ctx);
  }
};

const std::string kStates = "/Library/Saved Application State/";

std::string KeptLine(const std::string& browser) {
  return "  ✗ " + browser +
         "'s tabs were kept because they could not be saved. The scam page may reopen when " +
         browser + " starts again.";
}

// The entries of the one vault folder a defusal made.
std::string OnlyVault(const Context& ctx) {
  const auto vaults = fsutil::ListDir(ctx.layout.UserVaultDir).value;
  EXPECT_EQ(vaults.size(), 1u);
  return vaults.empty() ? "" : ctx.layout.UserVaultDir + "/" + vaults[0].name;
}

std::vector<std::string> LogLines(const Context& ctx) {
  return Lines(ReadText(ctx.layout.UserLogsDir + "/trellax_sentinel.log"));
}

TEST(RunPanicDefusal, StagesTheVaultBeforeAnyBrowserIsKilled) {
  Defusal d;
  Sandbox& box = d.box;
  Context& ctx = d.ctx;
  std::ostringstream& out = d.out;
  WriteText(box.home() + kStates + "com.apple.Safari.savedState/w.plist", "tabs");
  // Brave is not among the vault's fixed items, and is saved all the same.
  WriteText(box.home() + kStates + "com.brave.Browser.savedState/w.plist", "brave tabs");
  // At the first kill, record what the vault already holds.
  std::vector<std::string> seen;
  d.port.on_signal = [&](std::string_view, bool) {
    if (!seen.empty()) return;
    for (const auto& entry : fsutil::ListDir(OnlyVault(ctx)).value) seen.push_back(entry.name);
  };
  d.Run();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"RESCUE_INSTRUCTIONS.txt", "com.apple.Safari.savedState",
                                      "com.brave.Browser.savedState"}));
  // The reset removed the originals; the vault keeps the copies.
  const std::string vault = OnlyVault(ctx);
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState/w.plist"), "tabs");
  EXPECT_EQ(ReadText(vault + "/com.brave.Browser.savedState/w.plist"), "brave tabs");
  EXPECT_FALSE(testing_support::PathExists(box.home() + kStates + "com.apple.Safari.savedState"));
  EXPECT_FALSE(testing_support::PathExists(box.home() + kStates + "com.brave.Browser.savedState"));
  EXPECT_EQ(out.str(),
            "  🚨 TRIGGERING EMERGENCY PANIC DEFUSAL...\n"
            "  ✓ Active session staged to Rescue Vault: " +
                vault +
                "\n"
                "  ✓ Screaming audio muted.\n"
                "  ✓ Malicious browser processes terminated.\n"
                "  ✓ Reload loop traps defused.\n");
  const auto log = LogLines(ctx);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("] PANIC_DEFUSAL: Executed emergency audio mute, browser termination, "
                        "and lockout reset."),
            std::string::npos)
      << log[0];
}

// Another account made the vault's folder its own: nothing can be staged, so no session is
// removed, and the customer is told which browser may bring the scam page back.
TEST(RunPanicDefusal, AVaultThatCannotBeMadeKeepsEverySession) {
  Defusal d;
  Context& ctx = d.ctx;
  const std::string states = d.box.home() + kStates;
  WriteText(states + "com.apple.Safari.savedState/w.plist", "safari tabs");
  WriteText(states + "com.google.Chrome.savedState/w.plist", "chrome tabs");
  WriteText(states + "com.brave.Browser.savedState/w.plist", "brave tabs");
  WriteText(d.box.home() + "/Library/Safari/LastSession.plist", "last session");
  if (chown(ctx.layout.UserVaultDir.c_str(), 4242, 4242) != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }

  d.Run();

  EXPECT_EQ(ReadText(states + "com.apple.Safari.savedState/w.plist"), "safari tabs");
  EXPECT_EQ(ReadText(states + "com.google.Chrome.savedState/w.plist"), "chrome tabs");
  EXPECT_EQ(ReadText(states + "com.brave.Browser.savedState/w.plist"), "brave tabs");
  EXPECT_EQ(ReadText(d.box.home() + "/Library/Safari/LastSession.plist"), "last session");
  EXPECT_TRUE(fsutil::ListDir(ctx.layout.UserVaultDir).value.empty());

  const auto lines = Lines(d.out.str());
  ASSERT_EQ(lines.size(), 8u) << d.out.str();
  EXPECT_EQ(
      lines[1].rfind(
          "  ✗ Rescue Vault incomplete (1 item(s) not saved): " + ctx.layout.UserVaultDir + "/", 0),
      0u)
      << lines[1];
  EXPECT_EQ(lines[2], "    refusing untrusted " + ctx.layout.UserVaultDir + " owned by uid 4242");
  EXPECT_EQ(lines[3], "  ✓ Screaming audio muted.");
  EXPECT_EQ(lines[4], "  ✓ Malicious browser processes terminated.");
  // One line a browser, in the order of the reset, however many of its files were kept.
  EXPECT_EQ(lines[5], KeptLine("Safari"));
  EXPECT_EQ(lines[6], KeptLine("Google Chrome"));
  EXPECT_EQ(lines[7], KeptLine("Brave"));
  const auto log = LogLines(ctx);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(log[0].find("] ") + 2),
            "PANIC_DEFUSAL_INCOMPLETE: rescue vault, lockout reset");
  EXPECT_NE(log[1].find("] RESCUE_VAULT_INCOMPLETE: " + ctx.layout.UserVaultDir + "/"),
            std::string::npos)
      << log[1];
}

// One saved state holds what no copy can take (a pipe): it alone stays, the others are staged
// and removed.
TEST(RunPanicDefusal, ASessionCopiedOnlyInPartStaysAndTheOthersGo) {
  Defusal d;
  Context& ctx = d.ctx;
  const std::string states = d.box.home() + kStates;
  WriteText(states + "com.apple.Safari.savedState/w.plist", "safari tabs");
  WriteText(states + "com.google.Chrome.savedState/w.plist", "chrome tabs");
  ASSERT_EQ(mkfifo((states + "com.google.Chrome.savedState/pipe").c_str(), 0600), 0);
  WriteText(states + "com.brave.Browser.savedState/w.plist", "brave tabs");

  d.Run();

  const std::string vault = OnlyVault(ctx);
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState/w.plist"), "safari tabs");
  EXPECT_EQ(ReadText(vault + "/com.brave.Browser.savedState/w.plist"), "brave tabs");
  EXPECT_EQ(ReadText(vault + "/com.google.Chrome.savedState/w.plist"), "chrome tabs");
  EXPECT_FALSE(testing_support::PathExists(states + "com.apple.Safari.savedState"));
  EXPECT_FALSE(testing_support::PathExists(states + "com.brave.Browser.savedState"));
  EXPECT_EQ(ReadText(states + "com.google.Chrome.savedState/w.plist"), "chrome tabs");
  EXPECT_TRUE(testing_support::PathExists(states + "com.google.Chrome.savedState/pipe"));

  EXPECT_EQ(d.out.str(),
            "  🚨 TRIGGERING EMERGENCY PANIC DEFUSAL...\n"
            "  ✗ Rescue Vault incomplete (1 item(s) not saved): " +
                vault + "\n    copy " + states +
                "com.google.Chrome.savedState/pipe: a named pipe, neither a file nor a folder\n"
                "  ✓ Screaming audio muted.\n"
                "  ✓ Malicious browser processes terminated.\n" +
                KeptLine("Google Chrome") + "\n");
  const auto log = LogLines(ctx);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(log[0].find("] ") + 2),
            "PANIC_DEFUSAL_INCOMPLETE: rescue vault, lockout reset");
}

// Each closing line of the defusal stands for a step that was checked; a step that failed says
// so, and the defusal still goes on to the end.
TEST(RunPanicDefusal, EachFailedStepIsSaidInsteadOfItsSuccessLine) {
  Defusal d;
  Sandbox& box = d.box;
  Context& ctx = d.ctx;
  std::ostringstream& out = d.out;
  // A file where the vault folder belongs (so Safari's session cannot be saved and stays),
  // speakers that cannot be muted, a browser that survives the kill and a trap that cannot be
  // removed.
  ASSERT_EQ(fsutil::RemoveAll(ctx.layout.UserVaultDir), std::nullopt);
  WriteText(ctx.layout.UserVaultDir, "not a folder");
  WriteText(box.home() + "/Library/Safari/LastSession.plist", "last session");
  const std::string trap = box.home() + "/Library/Safari/UserNotificationPermissions.plist";
  WriteText(trap + "/inside", "a folder where a file belongs");
  d.port.mute_error = "execution error: no audio device (-1)";
  // A browser of this user that survives the kill, one of another account that was never ours
  // to end, and a helper whose name only begins like a browser's.
  d.port.Run(4321, "/Applications/Safari.app/Contents/MacOS/Safari");
  d.port.refuse_stop[4321] = "operation not permitted";
  d.port.Run(4400, "/Applications/Safari.app/Contents/MacOS/Safari", 502);
  d.port.Run(4500, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome Helper");
  d.Run();
  const std::string vault = ctx.layout.UserVaultDir;
  const auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), 7u) << out.str();
  EXPECT_EQ(lines[1].rfind("  ✗ Rescue Vault incomplete (1 item(s) not saved): " + vault + "/", 0),
            0u)
      << lines[1];
  EXPECT_NE(lines[2].find(vault), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "  ✗ Audio could not be muted: execution error: no audio device (-1)");
  EXPECT_EQ(lines[4], "  ✗ Browser processes still running (PID 4321).");
  EXPECT_EQ(lines[5], "  ✗ Reload loop traps not all defused (1 left): remove " + trap +
                          ": directory not empty");
  EXPECT_EQ(lines[6], KeptLine("Safari"));
  EXPECT_EQ(out.str().find("✓"), std::string::npos) << out.str();
  EXPECT_EQ(ReadText(box.home() + "/Library/Safari/LastSession.plist"), "last session");
  const auto log = LogLines(ctx);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].substr(log[0].find("] ") + 2),
            "PANIC_DEFUSAL_INCOMPLETE: audio mute, rescue vault, browser termination, lockout "
            "reset");
  EXPECT_NE(log[1].find("] RESCUE_VAULT_INCOMPLETE: " + vault + "/"), std::string::npos) << log[1];
}

// Each step alone names itself in the log, and a reset that only failed to remove a trap (the
// sessions all saved) is a failed step too.
TEST(RunPanicDefusal, TheLogNamesExactlyTheStepsThatFailed) {
  struct Case {
    const char* name;
    std::function<void(Defusal&)> break_step;
    std::string steps;
  };
  const Case cases[] = {
      {"mute", [](Defusal& d) { d.port.mute_error = "no audio device"; }, "audio mute"},
      {"vault",
       [](Defusal& d) {
         ASSERT_EQ(fsutil::RemoveAll(d.ctx.layout.UserVaultDir), std::nullopt);
         WriteText(d.ctx.layout.UserVaultDir, "not a folder");
       },
       "rescue vault"},
      {"kill",
       [](Defusal& d) {
         d.port.Run(4321, "/Applications/Safari.app/Contents/MacOS/Safari");
         d.port.refuse_stop[4321] = "operation not permitted";
       },
       "browser termination"},
      {"reset",
       [](Defusal& d) {
         WriteText(d.box.home() + "/Library/Safari/UserNotificationPermissions.plist/x", "x");
       },
       "lockout reset"},
  };
  for (const Case& c : cases) {
    Defusal d;
    WriteText(d.box.home() + "/Library/Safari/History.db", "no session here");
    c.break_step(d);
    d.Run();
    const auto log = LogLines(d.ctx);
    ASSERT_FALSE(log.empty()) << c.name;
    EXPECT_EQ(log[0].substr(log[0].find("] ") + 2), "PANIC_DEFUSAL_INCOMPLETE: " + c.steps)
        << c.name;
  }
}

}  // namespace
}  // namespace trellax
