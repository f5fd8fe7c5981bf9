#include "trellax/panic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

TEST(RunPanicDefusal, StagesTheVaultBeforeAnyBrowserIsKilled) {
  Defusal d;
  Sandbox& box = d.box;
  Context& ctx = d.ctx;
  std::ostringstream& out = d.out;
  WriteText(box.home() + "/Library/Saved Application State/com.apple.Safari.savedState/w.plist",
            "tabs");
  // At the first kill, record what the vault already holds.
  std::vector<std::string> seen;
  d.port.on_signal = [&](std::string_view, bool) {
    if (!seen.empty()) return;
    const auto vaults = fsutil::ListDir(ctx.layout.UserVaultDir).value;
    ASSERT_EQ(vaults.size(), 1u);
    for (const auto& entry :
         fsutil::ListDir(ctx.layout.UserVaultDir + "/" + vaults[0].name).value) {
      seen.push_back(entry.name);
    }
  };
  d.Run();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen,
            (std::vector<std::string>{"RESCUE_INSTRUCTIONS.txt", "com.apple.Safari.savedState"}));
  // The reset removed the original; the vault keeps the copy.
  const auto vaults = fsutil::ListDir(ctx.layout.UserVaultDir).value;
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(ReadText(ctx.layout.UserVaultDir + "/" + vaults[0].name +
                     "/com.apple.Safari.savedState/w.plist"),
            "tabs");
  EXPECT_FALSE(testing_support::PathExists(
      box.home() + "/Library/Saved Application State/com.apple.Safari.savedState"));
  EXPECT_EQ(Lines(out.str())[1], "  ✓ Active session staged to Rescue Vault: " +
                                     ctx.layout.UserVaultDir + "/" + vaults[0].name);
}

// Each closing line of the defusal stands for a step that was checked; a step that failed says
// so, and the defusal still goes on to the end.
TEST(RunPanicDefusal, EachFailedStepIsSaidInsteadOfItsSuccessLine) {
  Defusal d;
  Sandbox& box = d.box;
  Context& ctx = d.ctx;
  std::ostringstream& out = d.out;
  // A file where the vault folder belongs, speakers that cannot be muted, a browser that
  // survives the kill and a trap that cannot be removed.
  ASSERT_EQ(fsutil::RemoveAll(ctx.layout.UserVaultDir), std::nullopt);
  WriteText(ctx.layout.UserVaultDir, "not a folder");
  const std::string trap = box.home() + "/Library/Safari/LastSession.plist";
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
  ASSERT_EQ(lines.size(), 6u) << out.str();
  EXPECT_EQ(lines[1].rfind("  ✗ Rescue Vault incomplete (1 item(s) not saved): " + vault + "/", 0),
            0u)
      << lines[1];
  EXPECT_NE(lines[2].find(vault), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "  ✗ Audio could not be muted: execution error: no audio device (-1)");
  EXPECT_EQ(lines[4], "  ✗ Browser processes still running (PID 4321).");
  EXPECT_EQ(lines[5], "  ✗ Reload loop traps not all defused (1 left): remove " + trap +
                          ": directory not empty");
  EXPECT_EQ(out.str().find("✓"), std::string::npos) << out.str();
  const auto log = Lines(ReadText(ctx.layout.UserLogsDir + "/trellax_sentinel.log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("] PANIC_DEFUSAL_INCOMPLETE: audio not muted, 1 browser process(es) left, "
                        "1 trap(s) left"),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find("] RESCUE_VAULT_INCOMPLETE: " + vault + "/"), std::string::npos) << log[1];
}

}  // namespace
}  // namespace trellax
