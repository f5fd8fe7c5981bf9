#include "trellax/panic.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/process.h"
#include "trellax/alerts.h"
#include "trellax/eventlog.h"
#include "trellax/lockout_reset.h"
#include "trellax/system_actions.h"
#include "trellax/vault.h"

namespace trellax {
namespace {

// Time for the browsers to quit on the polite request before the forced kill.
constexpr std::chrono::milliseconds kQuitGrace{50};

void KillEach(std::initializer_list<std::string_view> options) {
  for (std::string_view name : BrowserProcessNames) {
    std::vector<std::string> argv{"killall"};
    for (std::string_view option : options) argv.emplace_back(option);
    argv.emplace_back(name);
    // Most browsers are not running, so most runs fail; that is expected.
    proc::Run(argv);
  }
}

}  // namespace

void TerminateAllBrowsers() {
  KillEach({});
  std::this_thread::sleep_for(kQuitGrace);
  KillEach({"-9"});
}

void RunPanicDefusal(const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "  🚨 TRIGGERING EMERGENCY PANIC DEFUSAL...\n";
  out.flush();
  MuteSystemAudio();
  // Staged while the browsers still run: the reset below deletes what is copied here.
  const std::string vault = StageRescueVault(ctx.layout, ctx.home);
  TerminateAllBrowsers();
  ResetBrowserLockouts(ctx.home);
  LogEvent(ctx.layout,
           "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout reset.");
  if (!vault.empty()) out << "  ✓ Active session staged to Rescue Vault: " << vault << "\n";
  out << "  ✓ Screaming audio muted.\n";
  out << "  ✓ Malicious browser processes terminated.\n";
  out << "  ✓ Reload loop traps defused.\n";
  out.flush();
  // Reassurance only: whatever the user answers, the defusal is done.
  ShowReassuranceDialog(ctx.brand);
}

}  // namespace trellax
