// Technician bench mode: the technician's tools at the bench, without pauses between actions.
#include "build_settings.h"
#include "common/escape.h"
#include "common/fsutil.h"
#include "common/unicode.h"
#include "common/url.h"
#include "trellax/actions.h"
#include "trellax/console.h"
#include "trellax/eventlog.h"
#include "trellax/menus.h"
#include "trellax/rollback.h"

namespace trellax {
namespace {

void PrintTechScreen(std::ostream& out) {
  out << "\n"
      << kRuleEquals << "\n"
      << "  💾 TRELLAX — TECHNICIAN BENCH CONTROL (Ondracor Tech Mode)\n"
      << kRuleEquals << "\n"
      << "  [1] System Diagnostics & Telemetry Inspection\n"
      << "  [2] Check for Upgrades via Private Channel ("
      << url::Host(build_settings::kDefaultManifestURL) << ")\n"
      << "  [3] Revert to Previous Checkpoint (Rollback)\n"
      << "  [4] View Recent Sentinel & Threat Incident Logs\n"
      << "  [5] Inspect Active Session Rescue Vault\n"
      << "  [6] Toggle 'Start with OS' (LaunchAgent Daemon)\n"
      << "  [0] Return to Main Menu\n"
      << kRuleDashes << "\n"
      << "  Select technician action [1-6, 0]: " << std::flush;
}

void ShowRecentLogEntries(const Context& ctx) {
  std::ostream& out = *ctx.out;
  auto content = fsutil::ReadFile(fsutil::Join({ctx.layout.LogsDir, kSentinelLogName}));
  if (!content.ok()) {
    out << "  ℹ No incident logs recorded yet.\n";
    return;
  }
  out << "\n--- RECENT LOG ENTRIES ---\n";
  // The piece after a final line break is empty and counts among the last 20.
  std::vector<std::string_view> pieces;
  std::string_view text = content.value;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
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

}  // namespace

void showTechMode(const Context& ctx, const BrandConfig& brand) {
  for (;;) {
    PrintTechScreen(*ctx.out);
    const std::optional<std::string> line = ReadAnswer(*ctx.in);
    if (!line) return;  // end of input: back to the caller rather than redrawing
    const std::string answer = unicode::TrimSpace(*line);
    if (answer == "0" || answer == "q" || answer == "exit") return;
    if (answer == "1") {
      showDiagnosticStatus(ctx, brand);
    } else if (answer == "2") {
      CheckForUpdates(ctx, true);
    } else if (answer == "3") {
      RollbackUpdate(ctx);
    } else if (answer == "4") {
      ShowRecentLogEntries(ctx);
    } else if (answer == "5") {
      InspectRescueVault(ctx);
    } else if (answer == "6") {
      ToggleStartWithOS(ctx);
    }
  }
}

}  // namespace trellax
