#include "trellax/panic.h"

#include <chrono>
#include <string>

#include "common/escape.h"
#include "trellax/alerts.h"
#include "trellax/eventlog.h"
#include "trellax/lockout_reset.h"
#include "trellax/system_actions.h"
#include "trellax/vault.h"

namespace trellax {
namespace {

// Time for the browsers to quit on the polite request before the forced kill.
constexpr std::chrono::milliseconds kQuitGrace{50};

void SignalEach(mac::Port& port, bool force) {
  for (std::string_view name : BrowserProcessNames) port.SignalApplications(name, force);
}

bool IsBrowserName(std::string_view name) {
  for (std::string_view browser : BrowserProcessNames) {
    if (name == mac::StoredName(browser)) return true;
  }
  return false;
}

// The PIDs of the browsers still running that the kill could reach: this user's, or any
// account's for root. Another account's browser was never ours to end.
Result<std::vector<int>> RunningBrowsers(mac::Port& port) {
  Result<std::vector<mac::Process>> snapshot = port.Processes();
  if (!snapshot.ok()) return Fail<std::vector<int>>(*snapshot.error);
  const uid_t user = port.User();
  std::vector<int> pids;
  for (const mac::Process& process : snapshot.value) {
    if ((user == 0 || process.uid == user) && IsBrowserName(process.name)) {
      pids.push_back(process.pid);
    }
  }
  return Ok(std::move(pids));
}

}  // namespace

void TerminateAllBrowsers(mac::Port& port) {
  SignalEach(port, false);
  port.Sleep(kQuitGrace);
  SignalEach(port, true);
}

void RunPanicDefusal(const Context& ctx) { RunPanicDefusal(ctx, PanicEnding::kReassureAndWait); }

void RunPanicDefusal(const Context& ctx, PanicEnding ending) {
  std::ostream& out = *ctx.out;
  out << "  🚨 TRIGGERING EMERGENCY PANIC DEFUSAL...\n";
  out.flush();
  const Error not_muted = MuteSystemAudio(*ctx.port);
  // Staged while the browsers still run: the reset below deletes what is copied here. A vault
  // that failed does not stop the defusal (the reload trap must go), but it is said plainly.
  const StagedVault vault = StageRescueVault(ctx.layout, ctx.home);
  TerminateAllBrowsers(*ctx.port);
  const Result<std::vector<int>> running = RunningBrowsers(*ctx.port);
  const std::vector<int>& survivors = running.value;
  const std::vector<std::string> traps_left = ResetBrowserLockouts(*ctx.port, ctx.home);
  if (!not_muted && running.ok() && survivors.empty() && traps_left.empty()) {
    LogEvent(ctx,
             "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout "
             "reset.");
  } else {
    LogEvent(ctx, "PANIC_DEFUSAL_INCOMPLETE: audio " +
                      std::string(not_muted ? "not muted" : "muted") + ", " +
                      (running.ok() ? std::to_string(survivors.size()) : std::string("?")) +
                      " browser process(es) left, " + std::to_string(traps_left.size()) +
                      " trap(s) left");
  }
  if (!vault.path.empty()) {
    const std::string shown = escape::ForTerminal(vault.path);
    if (vault.problems.empty()) {
      out << "  ✓ Active session staged to Rescue Vault: " << shown << "\n";
    } else {
      out << "  ✗ Rescue Vault incomplete (" << vault.problems.size()
          << " item(s) not saved): " << shown << "\n"
          << "    " << escape::ForLine(vault.problems.front()) << "\n";
      LogEvent(ctx, "RESCUE_VAULT_INCOMPLETE: " + escape::ForLine(vault.path) + ": " +
                        escape::ForLine(vault.problems.front()));
    }
  }
  if (not_muted) {
    out << "  ✗ Audio could not be muted: " << escape::ForLine(*not_muted) << "\n";
  } else {
    out << "  ✓ Screaming audio muted.\n";
  }
  if (!running.ok()) {
    out << "  ✗ Could not check that the browsers ended: " << escape::ForLine(*running.error)
        << "\n";
  } else if (survivors.empty()) {
    out << "  ✓ Malicious browser processes terminated.\n";
  } else {
    std::string pids;
    for (int pid : survivors) pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
    out << "  ✗ Browser processes still running (PID " << pids << ").\n";
  }
  if (traps_left.empty()) {
    out << "  ✓ Reload loop traps defused.\n";
  } else {
    out << "  ✗ Reload loop traps not all defused (" << traps_left.size()
        << " left): " << escape::ForLine(traps_left.front()) << "\n";
  }
  out.flush();
  // Reassurance only: whatever the user answers, the defusal is done.
  if (ending == PanicEnding::kReassureAndWait) ShowReassuranceDialog(*ctx.port, ctx.brand);
}

}  // namespace trellax
