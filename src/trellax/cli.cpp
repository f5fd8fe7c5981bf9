#include "trellax/cli.h"

#include "common/flags.h"
#include "common/unicode.h"
#include "trellax/actions.h"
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

int RunSentry(const Context& ctx, std::span<const std::string> args) {
  EnsureDirectories(ctx.layout);
  const BrandConfig brand = LoadBrandConfig(ctx.layout);

  const std::string program = args.empty() ? "trellax" : args.front();
  const auto rest = args.empty() ? args : args.subspan(1);
  const flags::Outcome parsed = flags::Parse(kTable, rest, program, *ctx.err);
  if (parsed.status == flags::Status::kHelp) return 0;
  if (parsed.status == flags::Status::kError) return 2;

  // Exactly one action, the first whose flag is set, in this precedence.
  if (parsed.Bool("version")) {
    *ctx.out << "TRELLAX " << kProductVersion << " (Universal2 Mach-O Closed Binary)\n";
  } else if (parsed.Bool("status")) {
    showDiagnosticStatus(ctx, brand);
  } else if (parsed.Bool("daemon")) {
    runDaemonWatchdog(ctx, brand);
  } else if (parsed.Bool("panic")) {
    RunPanicDefusal(ctx, brand);
  } else if (parsed.Bool("vororeraro")) {
    ScanAndDefuse(ctx, brand);
  } else if (parsed.Bool("rat")) {
    ScanRunningRATs(ctx, true, brand);
  } else if (parsed.Bool("purge")) {
    RunForensicPurge(ctx, brand);
  } else if (parsed.Bool("remote")) {
    LaunchAnyViewerRemoteSupport(ctx, brand);
  } else if (!parsed.Text("autostart").empty()) {
    RunAutostartCommand(ctx, parsed.Text("autostart"));
  } else if (parsed.Bool("update")) {
    CheckForUpdates(ctx, parsed.Bool("tech"));
  } else if (parsed.Bool("tech")) {
    showTechMode(ctx, brand);
  } else {
    showInteractiveMenu(ctx, brand);
  }
  ctx.out->flush();
  return 0;
}

}  // namespace trellax
