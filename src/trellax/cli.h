// The sentry's entry: prepare the folders, load the branding, read the flags, run one action.
// Every action is one row of one table, from which the flags, their precedence, the usage text
// and both console menus are derived.
#pragma once

#include <chrono>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.h"
#include "trellax/context.h"

namespace trellax {

// Every action takes the context alone; the context carries the brand and what the caller
// asked for beyond the action itself.
using ActionHandler = void (*)(const Context& ctx);

// One key of a console menu and the label shown after it ("[1] <label>").
struct MenuEntry {
  char key = '\0';  // '\0' when the menu does not offer the action
  std::string_view label;
};

struct Action {
  // The flag that selects it; empty when only a menu reaches it. Rows with a flag are tested in
  // table order, the first whose flag is set wins.
  std::string_view flag;
  flags::Kind kind = flags::Kind::kBool;
  std::string_view help;  // the flag's usage line
  int usage_rank = 0;     // the flag's place in the usage text
  MenuEntry main_menu;
  MenuEntry tech_menu;
  ActionHandler run = nullptr;
};

// The table, in the precedence of the flags.
std::span<const Action> SentryActions();

// Reads the sentry's flags from `args` (without the program path); messages and usage go to
// `err`.
flags::Outcome ParseSentryFlags(std::span<const std::string> args, std::string_view program,
                                std::ostream& err);

// The first action whose flag is set (a text flag counts when its value is not empty); none
// means the main menu.
const Action* ChooseAction(const flags::Outcome& parsed);

enum class Menu { kMain, kTech };

// The actions a menu offers, in the order of their keys (digits, then letters).
std::vector<const Action*> MenuItems(Menu menu);

// The action a menu offers under `key` (matched exactly); none for a key it does not offer.
const Action* MenuAction(Menu menu, char key);

// The row's entry in that menu.
const MenuEntry& EntryIn(const Action& action, Menu menu);

// Runs one invocation with `args` (argument zero first) and returns the exit status.
int RunSentry(const Context& ctx, std::span<const std::string> args);

// The whole process: start state captured, the system's context built, one invocation run. The
// programs pass how they start: the daemon's pause, whether the process runs as root and the
// build's AnyViewer Team ID. Only the test copy passes others (a shorter pause, root only when a
// test asks, since the tests run as root; a Team ID of its own).
struct SentryStart {
  std::chrono::milliseconds daemon_pause = kDaemonPause;
  bool root = false;
  std::string anyviewer_team_id;
};
int SentryMain(int argc, char** argv, SentryStart start);

}  // namespace trellax
