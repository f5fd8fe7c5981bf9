#include "trellax/cli.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <utility>
#include <vector>

#include "common/flags.h"
#include "common/platform.h"
#include "common/unicode.h"
#include "trellax/automation.h"
#include "trellax/autostart.h"
#include "trellax/brand.h"
#include "trellax/daemon.h"
#include "trellax/eventlog.h"
#include "trellax/lockup.h"
#include "trellax/menus.h"
#include "trellax/panic.h"
#include "trellax/purge.h"
#include "trellax/rat.h"
#include "trellax/remote_support.h"
#include "trellax/rollback.h"
#include "trellax/status.h"
#include "trellax/updater.h"

namespace trellax {
namespace {

using flags::Kind;

constexpr const char* kSystemPath = "/usr/bin:/bin:/usr/sbin:/sbin";

void PrintVersion(const Context& ctx) {
  *ctx.out << "TRELLAX " << kProductVersion << " (Universal2 Mach-O Closed Binary)\n";
}

void RunAutostartCommand(const Context& ctx) {
  std::ostream& out = *ctx.out;
  const std::string word = unicode::ToLower(ctx.argument);
  if (word == "enable") {
    if (Error error = EnableAutostart(ctx)) {
      out << "Error: " << *error << "\n";
    } else {
      out << "Autostart enabled.\n";
      // The technician is at the keyboard now: the browsers' consent prompts belong here.
      ReportAutomationConsent(*ctx.port, out);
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

// Rows with a flag come first, in the precedence of the flags; `update` comes before `tech` so
// that --update --tech runs the update check in technician form instead of opening technician
// mode. The technician menu's update label takes the update channel's host for its %s. Each
// row: flag, kind, usage line, place in the usage text, main-menu entry, technician-menu entry,
// handler.
constexpr Action kActions[] = {
    {"version", Kind::kBool, "Print TRELLAX version", 11, {}, {}, PrintVersion},
    {"status",
     Kind::kBool,
     "Display system diagnostics & status",
     8,
     {},
     {'1', "System Diagnostics & Telemetry Inspection"},
     showDiagnosticStatus},
    {"daemon", Kind::kBool, "Run in background daemon sentry mode", 2, {}, {}, runDaemonWatchdog},
    {"panic",
     Kind::kBool,
     "Emergency panic defusal (mute audio, kill browsers, reset states)",
     3,
     {'3', "Trigger Emergency Panic Defusal (Mute Audio + Terminate Browsers)"},
     {},
     RunPanicDefusal},
    {"vororeraro",
     Kind::kBool,
     "Scan and defuse active browser lockups",
     7,
     {'1', "Scan & Neutralize Active Browser Lockups"},
     {},
     ScanAndDefuse},
    {"rat",
     Kind::kBool,
     "Scan running remote access tools",
     5,
     {'4', "Scan Running Remote Access Tools (AnyDesk, TeamViewer, etc.)"},
     {},
     [](const Context& ctx) { ScanRunningRATs(ctx, true); }},
    {"purge",
     Kind::kBool,
     "Run deep forensic purge & incident report",
     4,
     {'5', "Run Deep Forensic Purge & Incident Report"},
     {},
     RunForensicPurge},
    {"remote",
     Kind::kBool,
     "Launch AnyViewer remote support helper",
     6,
     {'6', "Launch Authorized Remote Support (AnyViewer) + Permissions Helper"},
     {},
     LaunchAnyViewerRemoteSupport},
    {"autostart",
     Kind::kText,
     "Manage autostart [status|enable|disable]",
     1,
     {},
     {},
     RunAutostartCommand},
    {"update",
     Kind::kBool,
     "Check for updates",
     10,
     {'8', "Check for Updates (AutoUpdate Manifest)"},
     {'2', "Check for Upgrades via Private Channel (%s)"},
     [](const Context& ctx) { CheckForUpdates(ctx, ctx.technician); }},
    {"tech",
     Kind::kBool,
     "Open technician bench mode",
     9,
     {'t', "Technician Mode (Bench Diagnostics, Rollback, Private Channel)"},
     {},
     showTechMode},
    // Reached from a menu only.
    {"", Kind::kBool, "", 0, {'2', "Launch Educational Fraud Simulation Demo"}, {}, LaunchDemo},
    {"",
     Kind::kBool,
     "",
     0,
     {'7', "Toggle 'Start with OS' (LaunchAgent Sentry Daemon)"},
     {'6', "Toggle 'Start with OS' (LaunchAgent Daemon)"},
     ToggleStartWithOS},
    {"", Kind::kBool, "", 0, {}, {'3', "Revert to Previous Checkpoint (Rollback)"}, RollbackUpdate},
    {"",
     Kind::kBool,
     "",
     0,
     {},
     {'4', "View Recent Sentinel & Threat Incident Logs"},
     ShowRecentLogEntries},
    {"", Kind::kBool, "", 0, {}, {'5', "Inspect Active Session Rescue Vault"}, InspectRescueVault},
};

constexpr std::size_t kFlagCount =
    std::count_if(std::begin(kActions), std::end(kActions),
                  [](const Action& action) { return !action.flag.empty(); });

constexpr std::array<flags::Flag, kFlagCount> kFlags = [] {
  std::array<flags::Flag, kFlagCount> table{};
  std::size_t next = 0;
  for (const Action& action : kActions) {
    if (!action.flag.empty()) table[next++] = {action.flag, action.kind, "", action.help, ""};
  }
  return table;
}();

constexpr std::array<std::string_view, kFlagCount> kUsageOrder = [] {
  std::array<std::string_view, kFlagCount> order{};
  for (const Action& action : kActions) {
    if (action.flag.empty()) continue;
    if (action.usage_rank < 1 || action.usage_rank > static_cast<int>(kFlagCount)) return order;
    order[static_cast<std::size_t>(action.usage_rank - 1)] = action.flag;
  }
  return order;
}();

constexpr flags::Table kTable{kFlags, kUsageOrder};
// Also fails when two flags share a usage rank or a rank is out of range (a name left empty).
static_assert(flags::WellFormed(kTable));

// No menu offers two actions under one key, and every row is reachable.
constexpr bool KeysUnique(MenuEntry Action::*menu) {
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    const char key = (kActions[i].*menu).key;
    for (std::size_t j = 0; key != '\0' && j < i; ++j) {
      if ((kActions[j].*menu).key == key) return false;
    }
  }
  return true;
}
static_assert(KeysUnique(&Action::main_menu) && KeysUnique(&Action::tech_menu));
static_assert(std::all_of(std::begin(kActions), std::end(kActions), [](const Action& action) {
  return !action.flag.empty() || action.main_menu.key != '\0' || action.tech_menu.key != '\0';
}));

}  // namespace

std::span<const Action> SentryActions() { return kActions; }

flags::Outcome ParseSentryFlags(std::span<const std::string> args, std::string_view program,
                                std::ostream& err) {
  return flags::Parse(kTable, args, program, err);
}

const Action* ChooseAction(const flags::Outcome& parsed) {
  for (const Action& action : kActions) {
    if (action.flag.empty()) continue;
    const bool set =
        action.kind == Kind::kText ? !parsed.Text(action.flag).empty() : parsed.Bool(action.flag);
    if (set) return &action;
  }
  return nullptr;
}

const MenuEntry& EntryIn(const Action& action, Menu menu) {
  return menu == Menu::kMain ? action.main_menu : action.tech_menu;
}

std::vector<const Action*> MenuItems(Menu menu) {
  std::vector<const Action*> items;
  for (const Action& action : kActions) {
    if (EntryIn(action, menu).key != '\0') items.push_back(&action);
  }
  std::sort(items.begin(), items.end(), [menu](const Action* a, const Action* b) {
    return EntryIn(*a, menu).key < EntryIn(*b, menu).key;
  });
  return items;
}

const Action* MenuAction(Menu menu, char key) {
  if (key == '\0') return nullptr;
  for (const Action& action : kActions) {
    if (EntryIn(action, menu).key == key) return &action;
  }
  return nullptr;
}

int RunSentry(const Context& ctx, std::span<const std::string> args) {
  EnsureDirectories(ctx.layout);
  Context run = ctx;
  // Once per run, before anything is logged: every writer then uses the same folders.
  for (const std::string& note : ResolveUserFolders(run.layout, run.customer)) {
    LogEvent(run, note);
  }
  run.brand = LoadBrandConfig(run.layout);

  const std::string program = args.empty() ? "trellax" : args.front();
  const auto rest = args.empty() ? args : args.subspan(1);
  const flags::Outcome parsed = ParseSentryFlags(rest, program, *ctx.err);
  if (parsed.status == flags::Status::kHelp) return 0;
  if (parsed.status == flags::Status::kError) return 2;

  run.technician = parsed.Bool("tech");
  if (const Action* action = ChooseAction(parsed)) {
    if (action->kind == Kind::kText) run.argument = parsed.Text(action->flag);
    action->run(run);
  } else {
    showInteractiveMenu(run);
  }
  ctx.out->flush();
  return 0;
}

int SentryMain(int argc, char** argv, SentryStart start) {
  platform::CaptureStartState();
  // A reader that goes away (a closed pipe) must not kill us mid-action; writes just fail.
  (void)std::signal(SIGPIPE, SIG_IGN);

  Context ctx;
  ctx.layout = ProcessLayout();
  ctx.customer = identity::FindCustomer(start.root, geteuid(), getegid(), std::getenv("SUDO_UID"),
                                        platform::HomeDir());
  ctx.home = ctx.customer.home;
  if (start.root) {
    // Whatever root starts (the telemetry agent, and what that runs in turn) finds programs in
    // the system's folders only, never in a folder of the caller's PATH that the caller or
    // another account could fill. Our own tools run by their absolute paths anyway.
    setenv("PATH", kSystemPath, 1);
  }
  ctx.daemon_pause = start.daemon_pause;
  ctx.anyviewer_team_id = std::move(start.anyviewer_team_id);
  const std::vector<std::string> args(argv, argv + argc);
  const int status = RunSentry(ctx, args);
  std::cout.flush();
  return status;
}

}  // namespace trellax
