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

TEST(RunPanicDefusal, StagesTheVaultBeforeAnyBrowserIsKilled) {
  Sandbox box;
  testing_support::TempDir install;
  Context ctx;
  ctx.layout = MakeLayout(install.path() + "/TRELLAX", install.path() + "/app");
  EnsureDirectories(ctx.layout);
  ctx.home = box.home();
  std::ostringstream out;
  ctx.out = &out;
  WriteText(box.home() + "/Library/Saved Application State/com.apple.Safari.savedState/w.plist",
            "tabs");
  box.AddFakes({"osascript", "dscacheutil"});
  // At the first kill, record what the vault already holds.
  FakeRule first_kill;
  first_kill.args = "Safari";
  first_kill.runs = {"LC_ALL=C ls " + ctx.layout.RescueVaultDir + "/*/ > " + box.dir() + "/seen"};
  box.AddRule("killall", first_kill);
  {
    UseFakesInProcess fakes(box);
    ctx.brand = DefaultBrandConfig();
    RunPanicDefusal(ctx);
  }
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

}  // namespace
}  // namespace trellax
