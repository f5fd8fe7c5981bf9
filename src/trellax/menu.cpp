// The interactive main menu: every action by number, the autostart state and the shop's contact
// line, until the user leaves.
#include "common/fsutil.h"
#include "common/process.h"
#include "common/unicode.h"
#include "trellax/actions.h"
#include "trellax/automation.h"
#include "trellax/console.h"
#include "trellax/menus.h"

namespace trellax {
namespace {

void PrintMainScreen(std::ostream& out, const BrandConfig& brand, const std::string& autostart) {
  out << "\n"
      << kRuleEquals << "\n"
      << "  💾 TRELLAX — Quorvane (" << kProductVersion << ")\n"
      << "  Autonomous macOS Scam Sentry, RAT Watchdog & Diagnostic Suite\n"
      << kRuleEquals << "\n"
      << "  Status: Sentry Daemon : " << autostart << "\n"
      << "          Start with OS : [" << autostart << "]\n"
      << "          Shop Brand    : " << brand.ShopName << " (" << brand.PhoneNumber << " - "
      << brand.PhonePrompt << ")\n"
      << "          Remote Tool   : AnyViewer (Ondracor Authorized)\n"
      << "          Emergency Key : Control + Command + B\n"
      << kRuleDashes << "\n"
      << "  VORORERARO FRAUD DEFENSE:\n"
      << "    [1] Scan & Neutralize Active Browser Lockups\n"
      << "    [2] Launch Educational Fraud Simulation Demo\n"
      << "    [3] Trigger Emergency Panic Defusal (Mute Audio + Terminate Browsers)\n"
      << "\n"
      << "  RAT INTERCEPTOR & REMOVER:\n"
      << "    [4] Scan Running Remote Access Tools (AnyDesk, TeamViewer, etc.)\n"
      << "    [5] Run Deep Forensic Purge & Incident Report\n"
      << "    [6] Launch Authorized Remote Support (AnyViewer) + Permissions Helper\n"
      << "\n"
      << "  SETTINGS & SENTRY AUTOPILOT:\n"
      << "    [7] Toggle 'Start with OS' (LaunchAgent Sentry Daemon)\n"
      << "    [8] Check for Updates (AutoUpdate Manifest)\n"
      << "    [T] Technician Mode (Bench Diagnostics, Rollback, Private Channel)\n"
      << kRuleDashes << "\n"
      << "    [0 / Q] Exit TRELLAX\n"
      << "\n"
      << "  Select an option [1-8, T, Q]: " << std::flush;
}

void LaunchDemo(const Context& ctx) {
  // The page ships with the installation; `open` hands it to the default browser.
  proc::Run({"open", fsutil::Join({ctx.layout.root, "demo", "vororeraro-demo.html"})});
  *ctx.out << "  ✓ Educational demo launched in default browser.\n";
}

}  // namespace

void ToggleStartWithOS(const Context& ctx) {
  std::ostream& out = *ctx.out;
  const std::string status = GetAutostartStatus(ctx);
  if (status.find("RUNNING") != std::string::npos || status.find("LOADED") != std::string::npos) {
    if (Error error = DisableAutostart(ctx)) {
      out << "  ✗ Failed to disable autostart: " << *error << "\n";
    } else {
      out << "  ✓ 'Start with OS' disabled. LaunchAgent removed.\n";
    }
  } else if (Error error = EnableAutostart(ctx)) {
    out << "  ✗ Failed to enable autostart: " << *error << "\n";
  } else {
    out << "  ✓ 'Start with OS' enabled. LaunchAgent loaded.\n";
    // The technician is at the keyboard now: the browsers' consent prompts belong here.
    ReportAutomationConsent(out);
  }
}

void showInteractiveMenu(const Context& ctx, const BrandConfig& brand) {
  std::ostream& out = *ctx.out;
  auto farewell = [&] { out << "\n  Exiting TRELLAX. Have a great day!\n" << std::flush; };
  for (;;) {
    PrintMainScreen(out, brand, GetAutostartStatus(ctx));
    const std::optional<std::string> line = ReadAnswer(*ctx.in);
    if (!line) {
      // End of input: leave as for 0 instead of redrawing for an answer that never comes.
      farewell();
      return;
    }
    const std::string answer = unicode::TrimSpace(unicode::ToLower(*line));
    if (answer == "0" || answer == "q" || answer == "exit") {
      farewell();
      return;
    }
    if (answer.size() == 1) {
      switch (answer[0]) {
        case '1':
          ScanAndDefuse(ctx, brand);
          break;
        case '2':
          LaunchDemo(ctx);
          break;
        case '3':
          RunPanicDefusal(ctx, brand);
          break;
        case '4':
          ScanRunningRATs(ctx, true, brand);
          break;
        case '5':
          RunForensicPurge(ctx, brand);
          break;
        case '6':
          LaunchAnyViewerRemoteSupport(ctx, brand);
          break;
        case '7':
          ToggleStartWithOS(ctx);
          break;
        case '8':
          CheckForUpdates(ctx, false);
          break;
        case 't':
          showTechMode(ctx, brand);
          break;
        default:
          break;
      }
    }
    out << "\n  Press ENTER to continue...\n" << std::flush;
    if (!ReadAnswer(*ctx.in)) {
      farewell();
      return;
    }
  }
}

}  // namespace trellax
