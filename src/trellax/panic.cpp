#include "trellax/panic.h"

#include <chrono>
#include <string>
#include <thread>

#include "common/escape.h"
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

// The browsers still running after the kill, one search by exact names: "(Safari|Opera|...)".
std::vector<std::string> RunningBrowsers() {
  std::string pattern = "(";
  for (std::string_view name : BrowserProcessNames) {
    if (pattern.size() > 1) pattern += '|';
    pattern += name;
  }
  pattern += ')';
  return proc::ListedPids(proc::Run({"pgrep", "-x", pattern}, proc::Capture::kStdout));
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
  const Error not_muted = MuteSystemAudio();
  // Staged while the browsers still run: the reset below deletes what is copied here. A vault
  // that failed does not stop the defusal (the reload trap must go), but it is said plainly.
  const StagedVault vault = StageRescueVault(ctx.layout, ctx.home);
  TerminateAllBrowsers();
  const std::vector<std::string> survivors = RunningBrowsers();
  const std::vector<std::string> traps_left = ResetBrowserLockouts(ctx.home);
  if (!not_muted && survivors.empty() && traps_left.empty()) {
    LogEvent(ctx.layout,
             "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout "
             "reset.");
  } else {
    LogEvent(ctx.layout, "PANIC_DEFUSAL_INCOMPLETE: audio " +
                             std::string(not_muted ? "not muted" : "muted") + ", " +
                             std::to_string(survivors.size()) + " browser process(es) left, " +
                             std::to_string(traps_left.size()) + " trap(s) left");
  }
  if (!vault.path.empty()) {
    const std::string shown = escape::ForTerminal(vault.path);
    if (vault.problems.empty()) {
      out << "  ✓ Active session staged to Rescue Vault: " << shown << "\n";
    } else {
      out << "  ✗ Rescue Vault incomplete (" << vault.problems.size()
          << " item(s) not saved): " << shown << "\n"
          << "    " << escape::ForLine(vault.problems.front()) << "\n";
      LogEvent(ctx.layout, "RESCUE_VAULT_INCOMPLETE: " + escape::ForLine(vault.path) + ": " +
                               escape::ForLine(vault.problems.front()));
    }
  }
  if (not_muted) {
    out << "  ✗ Audio could not be muted: " << escape::ForLine(*not_muted) << "\n";
  } else {
    out << "  ✓ Screaming audio muted.\n";
  }
  if (survivors.empty()) {
    out << "  ✓ Malicious browser processes terminated.\n";
  } else {
    std::string pids;
    for (const std::string& pid : survivors) pids += (pids.empty() ? "" : ", ") + pid;
    out << "  ✗ Browser processes still running (PID " << escape::ForLine(pids) << ").\n";
  }
  if (traps_left.empty()) {
    out << "  ✓ Reload loop traps defused.\n";
  } else {
    out << "  ✗ Reload loop traps not all defused (" << traps_left.size()
        << " left): " << escape::ForLine(traps_left.front()) << "\n";
  }
  out.flush();
  // Reassurance only: whatever the user answers, the defusal is done.
  ShowReassuranceDialog(ctx.brand);
}

}  // namespace trellax
