#include "trellax/panic.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/fsutil.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::UseFakesInProcess;
using testing_support::WriteText;

const std::vector<std::string> kNames = {
    "Safari", "Google Chrome", "Microsoft Edge", "Brave Browser", "firefox",  "Firefox",   "Opera",
    "Arc",    "Orion",         "Vivaldi",        "Floorp",        "Waterfox", "LibreWolf",
};

TEST(TerminateAllBrowsers, AsksPolitelyThenForcesEveryNameAfterAPause) {
  Sandbox box;
  // Every kill fails (nothing runs) and each call notes when it happened, in nanoseconds.
  FakeRule failing;
  failing.exit_code = 1;
  failing.runs = {"date +%s%N >> " + box.dir() + "/stamps"};
  box.AddRule("killall", failing);
  {
    UseFakesInProcess fakes(box);
    TerminateAllBrowsers();
  }
  std::vector<std::vector<std::string>> want;
  for (const auto& name : kNames) want.push_back({name});
  for (const auto& name : kNames) want.push_back({"-9", name});
  const auto calls = box.Calls();
  ASSERT_EQ(calls.size(), 26u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].name, "killall");
    EXPECT_EQ(calls[i].args, want[i]) << i;  // "Google Chrome" stays one argument
  }
  const auto stamps = Lines(ReadText(box.dir() + "/stamps"));
  ASSERT_EQ(stamps.size(), 26u);
  // The 13th call notes its time as it ends, the 14th as it starts; only the pause (and the cost
  // of starting one fake) lies between, so the gap can never be shorter than the pause.
  const long long gap_ns = std::stoll(stamps[13]) - std::stoll(stamps[12]);
  EXPECT_GE(gap_ns, 50'000'000);
}

// A sandboxed home and installation, every command the defusal runs a fake.
struct Defusal {
  Sandbox box;
  testing_support::TempDir install;
  Context ctx;
  std::ostringstream out;

  Defusal() {
    ctx.layout = MakeLayout(install.path() + "/TRELLAX", install.path() + "/app");
    EnsureDirectories(ctx.layout);
    ctx.home = box.home();
    ctx.out = &out;
    box.AddFakes({"osascript", "dscacheutil", "killall", "pgrep"});
  }
  void Run() {
    UseFakesInProcess fakes(box);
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
  FakeRule first_kill;
  first_kill.args = "Safari";
  first_kill.runs = {"LC_ALL=C ls " + ctx.layout.RescueVaultDir + "/*/ > " + box.dir() + "/seen"};
  box.AddRule("killall", first_kill);
  d.Run();
  EXPECT_EQ(ReadText(box.dir() + "/seen"),
            "RESCUE_INSTRUCTIONS.txt\ncom.apple.Safari.savedState\n");
  // The reset removed the original; the vault keeps the copy.
  const auto vaults = fsutil::ListDir(ctx.layout.RescueVaultDir).value;
  ASSERT_EQ(vaults.size(), 1u);
  EXPECT_EQ(ReadText(ctx.layout.RescueVaultDir + "/" + vaults[0].name +
                     "/com.apple.Safari.savedState/w.plist"),
            "tabs");
  EXPECT_FALSE(testing_support::PathExists(
      box.home() + "/Library/Saved Application State/com.apple.Safari.savedState"));
  EXPECT_EQ(Lines(out.str())[1], "  ✓ Active session staged to Rescue Vault: " +
                                     ctx.layout.RescueVaultDir + "/" + vaults[0].name);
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
  ASSERT_EQ(fsutil::RemoveAll(ctx.layout.RescueVaultDir), std::nullopt);
  WriteText(ctx.layout.RescueVaultDir, "not a folder");
  const std::string trap = box.home() + "/Library/Safari/LastSession.plist";
  WriteText(trap + "/inside", "a folder where a file belongs");
  FakeRule no_audio;
  no_audio.args = "-e set volume output muted true";
  no_audio.err = "execution error: no audio device (-1)\n";
  no_audio.exit_code = 1;
  box.AddRule("osascript", no_audio);
  FakeRule survivor;
  survivor.args = "-x (Safari|Google Chrome|*)";
  survivor.out = "4321\n";
  box.AddRule("pgrep", survivor);
  d.Run();
  const std::string vault = ctx.layout.RescueVaultDir;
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
  const auto log = Lines(ReadText(ctx.layout.LogsDir + "/trellax_sentinel.log"));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("] PANIC_DEFUSAL_INCOMPLETE: audio not muted, 1 browser process(es) left, "
                        "1 trap(s) left"),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find("] RESCUE_VAULT_INCOMPLETE: " + vault + "/"), std::string::npos) << log[1];
  // The one search after the kill asks for every browser by its exact name.
  const auto calls = box.Calls();
  const auto search = std::find_if(calls.begin(), calls.end(),
                                   [](const auto& call) { return call.name == "pgrep"; });
  ASSERT_NE(search, calls.end());
  EXPECT_EQ(search->args, (std::vector<std::string>{
                              "-x",
                              "(Safari|Google Chrome|Microsoft Edge|Brave Browser|firefox|"
                              "Firefox|Opera|Arc|Orion|Vivaldi|Floorp|Waterfox|LibreWolf)"}));
}

}  // namespace
}  // namespace trellax
