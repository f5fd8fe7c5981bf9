// The interactive main menu: every action by number, the autostart state and the shop's contact
// line, until the user leaves.
#include "common/escape.h"
#include "common/fsutil.h"
#include "common/unicode.h"
#include "trellax/automation.h"
#include "trellax/autostart.h"
#include "trellax/cli.h"
#include "trellax/console.h"
#include "trellax/menus.h"

namespace trellax {
namespace {

// Each heading stands before the item of its key.
struct Heading {
  char key;
  std::string_view text;
};
constexpr Heading kHeadings[] = {
    {'1', "VORORERARO FRAUD DEFENSE:"},
    {'4', "RAT INTERCEPTOR & REMOVER:"},
    {'7', "SETTINGS & SENTRY AUTOPILOT:"},
};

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
      << kRuleDashes << "\n";
  bool first_heading = true;
  for (const Action* item : MenuItems(Menu::kMain)) {
    const char key = item->main_menu.key;
    for (const Heading& heading : kHeadings) {
      if (heading.key != key) continue;
      if (!first_heading) out << "\n";
      first_heading = false;
      out << "  " << heading.text << "\n";
    }
    // Letter keys are shown in capitals; answers are read in lower case.
    const char shown = key >= 'a' && key <= 'z' ? static_cast<char>(key - 'a' + 'A') : key;
    out << "    [" << shown << "] " << item->main_menu.label << "\n";
  }
  out << kRuleDashes << "\n"
      << "    [0 / Q] Exit TRELLAX\n"
      << "\n"
      << "  Select an option [1-8, T, Q]: " << std::flush;
}

}  // namespace

void LaunchDemo(const Context& ctx) {
  // The page ships with the installation; `open` hands it to the default browser.
  if (Error not_opened =
          ctx.port->Open(fsutil::Join({ctx.layout.root, "demo", "vororeraro-demo.html"}))) {
    *ctx.out << "  ✗ Could not open the educational demo: " << escape::ForLine(*not_opened) << "\n";
    return;
  }
  *ctx.out << "  ✓ Educational demo launched in default browser.\n";
}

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
    ReportAutomationConsent(*ctx.port, out);
  }
}

void showInteractiveMenu(const Context& ctx) {
  std::ostream& out = *ctx.out;
  auto farewell = [&] { out << "\n  Exiting TRELLAX. Have a great day!\n" << std::flush; };
  for (;;) {
    PrintMainScreen(out, ctx.brand, GetAutostartStatus(ctx));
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
    // Only a one-character answer names an item; anything else just pauses.
    if (const Action* action = answer.size() == 1 ? MenuAction(Menu::kMain, answer[0]) : nullptr) {
      action->run(ctx);
    }
    out << "\n  Press ENTER to continue...\n" << std::flush;
    if (!ReadAnswer(*ctx.in)) {
      farewell();
      return;
    }
  }
}

}  // namespace trellax
