// Technician bench mode: the technician's tools at the bench, without pauses between actions.
#include "build_settings.h"
#include "common/escape.h"
#include "common/fsutil.h"
#include "common/unicode.h"
#include "common/url.h"
#include "trellax/cli.h"
#include "trellax/console.h"
#include "trellax/eventlog.h"
#include "trellax/menus.h"
#include "trellax/rollback.h"

namespace trellax {
namespace {

// An item's label with the update channel's host in place of its %s, if it has one.
std::string TechLabel(std::string_view label) {
  std::string text(label);
  if (const size_t at = text.find("%s"); at != std::string::npos) {
    text.replace(at, 2, url::Host(build_settings::kDefaultManifestURL));
  }
  return text;
}

void PrintTechScreen(std::ostream& out) {
  out << "\n"
      << kRuleEquals << "\n"
      << "  💾 TRELLAX — TECHNICIAN BENCH CONTROL (Ondracor Tech Mode)\n"
      << kRuleEquals << "\n";
  for (const Action* item : MenuItems(Menu::kTech)) {
    out << "  [" << item->tech_menu.key << "] " << TechLabel(item->tech_menu.label) << "\n";
  }
  out << "  [0] Return to Main Menu\n"
      << kRuleDashes << "\n"
      << "  Select technician action [1-6, 0]: " << std::flush;
}

}  // namespace

void ShowRecentLogEntries(const Context& ctx) {
  std::ostream& out = *ctx.out;
  auto content = fsutil::ReadFile(fsutil::Join({ctx.layout.LogsDir, kSentinelLogName}));
  if (!content.ok()) {
    out << "  ℹ No incident logs recorded yet.\n";
    return;
  }
  out << "\n--- RECENT LOG ENTRIES ---\n";
  // The piece after a final line break is empty and counts among the last 20.
  const std::vector<std::string_view> pieces = unicode::SplitLines(content.value);
  const size_t first = pieces.size() > 20 ? pieces.size() - 20 : 0;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (!pieces[i].empty()) out << "  " << escape::ForTerminal(pieces[i]) << "\n";
  }
}

void InspectRescueVault(const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "  Inspecting Rescue Vault at: " << ctx.layout.RescueVaultDir << "\n";
  auto entries = fsutil::ListDir(ctx.layout.RescueVaultDir);
  if (!entries.ok() || entries.value.empty()) {
    out << "  ℹ Vault empty. No staged browser sessions.\n";
    return;
  }
  for (const auto& entry : entries.value) {
    out << "    • " << escape::ForTerminal(entry.name) << "\n";
  }
}

void showTechMode(const Context& ctx) {
  Context bench = ctx;
  bench.technician = true;
  for (;;) {
    PrintTechScreen(*ctx.out);
    const std::optional<std::string> line = ReadAnswer(*ctx.in);
    if (!line) return;  // end of input: back to the caller rather than redrawing
    // Not lower-cased: only the lower-case words leave.
    const std::string answer = unicode::TrimSpace(*line);
    if (answer == "0" || answer == "q" || answer == "exit") return;
    if (const Action* action = answer.size() == 1 ? MenuAction(Menu::kTech, answer[0]) : nullptr) {
      action->run(bench);
    }
  }
}

}  // namespace trellax
