#include "trellax/cli.h"

#include "common/flags.h"
#include "common/unicode.h"
#include "trellax/actions.h"
#include "trellax/automation.h"
#include "trellax/brand.h"

namespace trellax {
namespace {

using flags::Flag;
using flags::Kind;

// In the order the flags are defined.
constexpr Flag kFlags[] = {
    {"daemon", Kind::kBool, "", "Run in background daemon sentry mode", ""},
    {"panic", Kind::kBool, "", "Emergency panic defusal (mute audio, kill browsers, reset states)",
     ""},
    {"vororeraro", Kind::kBool, "", "Scan and defuse active browser lockups", ""},
    {"rat", Kind::kBool, "", "Scan running remote access tools", ""},
    {"purge", Kind::kBool, "", "Run deep forensic purge & incident report", ""},
    {"remote", Kind::kBool, "", "Launch AnyViewer remote support helper", ""},
    {"tech", Kind::kBool, "", "Open technician bench mode", ""},
    {"update", Kind::kBool, "", "Check for updates", ""},
    {"autostart", Kind::kText, "", "Manage autostart [status|enable|disable]", ""},
    {"status", Kind::kBool, "", "Display system diagnostics & status", ""},
    {"version", Kind::kBool, "", "Print TRELLAX version", ""},
};

// The usage text lists the flags in this order.
constexpr std::string_view kUsageOrder[] = {"autostart", "daemon", "panic",      "purge",
                                            "rat",       "remote", "vororeraro", "status",
                                            "tech",      "update", "version"};

constexpr flags::Table kTable{kFlags, kUsageOrder};
static_assert(flags::WellFormed(kTable));

void RunAutostartCommand(const Context& ctx, std::string_view value) {
  std::ostream& out = *ctx.out;
  const std::string word = unicode::ToLower(value);
  if (word == "enable") {
    if (Error error = EnableAutostart(ctx)) {
      out << "Error: " << *error << "\n";
    } else {
      out << "Autostart enabled.\n";
      // The technician is at the keyboard now: the browsers' consent prompts belong here.
      ReportAutomationConsent(out);
    }
  } else if (word == "disable") {
    if (Error error = DisableAutostart(ctx)) {
      out << "Error: " << *error << "\n";
    } else {
      out << "Autostart disabled.\n";
    }
  } else if (word == "status") {
    out << "Autostart Status: " << GetAutostartStatus(ctx) << "\n";
  } else {
    out << "Invalid argument. Use: --autostart [status|enable|disable]\n";
  }
}

}  // namespace

flags::Outcome ParseSentryFlags(std::span<const std::string> args, std::string_view program,
                                std::ostream& err) {
  return flags::Parse(kTable, args, program, err);
}

Action ChooseAction(const flags::Outcome& parsed) {
  // Tested strictly in this order; `update` comes before `tech` so that --update --tech runs the
  // update check in technician form instead of opening technician mode.
  struct Rule {
    const char* flag;
    Action action;
  };
  static constexpr Rule kPrecedence[] = {
      {"version", Action::kVersion},
      {"status", Action::kStatus},
      {"daemon", Action::kDaemon},
      {"panic", Action::kPanic},
      {"vororeraro", Action::kVororeraro},
      {"rat", Action::kRat},
      {"purge", Action::kPurge},
      {"remote", Action::kRemote},
      {"autostart", Action::kAutostart},
      {"update", Action::kUpdate},
      {"tech", Action::kTech},
  };
  for (const Rule& rule : kPrecedence) {
    const bool set = rule.action == Action::kAutostart ? !parsed.Text(rule.flag).empty()
                                                       : parsed.Bool(rule.flag);
    if (set) return rule.action;
  }
  return Action::kMenu;
}

int RunSentry(const Context& ctx, std::span<const std::string> args) {
  EnsureDirectories(ctx.layout);
  const BrandConfig brand = LoadBrandConfig(ctx.layout);

  const std::string program = args.empty() ? "trellax" : args.front();
  const auto rest = args.empty() ? args : args.subspan(1);
  const flags::Outcome parsed = ParseSentryFlags(rest, program, *ctx.err);
  if (parsed.status == flags::Status::kHelp) return 0;
  if (parsed.status == flags::Status::kError) return 2;

  switch (ChooseAction(parsed)) {
    case Action::kVersion:
      *ctx.out << "TRELLAX " << kProductVersion << " (Universal2 Mach-O Closed Binary)\n";
      break;
    case Action::kStatus:
      showDiagnosticStatus(ctx, brand);
      break;
    case Action::kDaemon:
      runDaemonWatchdog(ctx, brand);
    case Action::kPanic:
      RunPanicDefusal(ctx, brand);
      break;
    case Action::kVororeraro:
      ScanAndDefuse(ctx, brand);
      break;
    case Action::kRat:
      ScanRunningRATs(ctx, true, brand);
      break;
    case Action::kPurge:
      RunForensicPurge(ctx, brand);
      break;
    case Action::kRemote:
      LaunchAnyViewerRemoteSupport(ctx, brand);
      break;
    case Action::kAutostart:
      RunAutostartCommand(ctx, parsed.Text("autostart"));
      break;
    case Action::kUpdate:
      CheckForUpdates(ctx, parsed.Bool("tech"));
      break;
    case Action::kTech:
      showTechMode(ctx, brand);
      break;
    case Action::kMenu:
      showInteractiveMenu(ctx, brand);
      break;
  }
  ctx.out->flush();
  return 0;
}

}  // namespace trellax
