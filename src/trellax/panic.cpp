#include "trellax/panic.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/escape.h"
#include "trellax/alerts.h"
#include "trellax/customer_home.h"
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

// The browsers whose session state was kept, each once, in the order the reset met them.
std::vector<std::string_view> KeptBrowsers(const std::vector<SessionState>& kept) {
  std::vector<std::string_view> browsers;
  for (const SessionState& state : kept) {
    if (std::find(browsers.begin(), browsers.end(), state.browser) == browsers.end()) {
      browsers.push_back(state.browser);
    }
  }
  return browsers;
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
  // Staged while the browsers still run: the reset below deletes only what was copied here
  // whole. A vault that failed does not stop the defusal (the browsers must still end), but
  // what it could not save stays in place, and both are said plainly.
  // Both steps in the customer's home run as the customer (see customer_home.h).
  StagedVault vault;
  const Error home_refused =
      InCustomerHome(ctx, [&] { vault = StageRescueVault(ctx.layout, ctx.home); });
  TerminateAllBrowsers(*ctx.port);
  const Result<std::vector<int>> running = RunningBrowsers(*ctx.port);
  const std::vector<int>& survivors = running.value;
  LockoutReset reset;
  const Error reset_refused = home_refused ? home_refused : InCustomerHome(ctx, [&] {
    reset = ResetBrowserLockouts(*ctx.port, ctx.home, vault.saved);
  });
  std::string failed_steps;
  for (const auto& [failed, step] : {
           std::pair{bool(not_muted), "audio mute"},
           std::pair{!vault.problems.empty() || home_refused, "rescue vault"},
           std::pair{!running.ok() || !survivors.empty(), "browser termination"},
           std::pair{!reset.problems.empty() || !reset.kept.empty() || reset_refused,
                     "lockout reset"},
       }) {
    if (failed) failed_steps += (failed_steps.empty() ? "" : ", ") + std::string(step);
  }
  if (failed_steps.empty()) {
    LogEvent(ctx,
             "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout "
             "reset.");
  } else {
    LogEvent(ctx, "PANIC_DEFUSAL_INCOMPLETE: " + failed_steps);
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
  if (reset_refused) {
    out << "  ✗ The customer's browser sessions and reload traps left alone: "
        << escape::ForLine(*reset_refused) << "\n";
  } else if (!reset.problems.empty()) {
    out << "  ✗ Reload loop traps not all defused (" << reset.problems.size()
        << " left): " << escape::ForLine(reset.problems.front()) << "\n";
  } else if (reset.kept.empty()) {
    out << "  ✓ Reload loop traps defused.\n";
  }
  for (std::string_view browser : KeptBrowsers(reset.kept)) {
    out << "  ✗ " << browser << "'s tabs were kept because they could not be saved. The scam page "
        << "may reopen when " << browser << " starts again.\n";
  }
  out.flush();
  // Reassurance only: whatever the user answers, the defusal is done.
  if (ending == PanicEnding::kReassureAndWait) ShowReassuranceDialog(*ctx.port, ctx.brand);
}

}  // namespace trellax
