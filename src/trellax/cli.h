// The sentry's entry: prepare the folders, load the branding, read the flags, run one action.
#pragma once

#include <ostream>
#include <span>
#include <string>

#include "common/flags.h"
#include "trellax/context.h"

namespace trellax {

// The actions one invocation can run, in the precedence the flags select them.
enum class Action {
  kVersion,
  kStatus,
  kDaemon,
  kPanic,
  kVororeraro,
  kRat,
  kPurge,
  kRemote,
  kAutostart,
  kUpdate,
  kTech,
  kMenu,
};

// Reads the sentry's flags from `args` (without the program path); messages and usage go to
// `err`.
flags::Outcome ParseSentryFlags(std::span<const std::string> args, std::string_view program,
                                std::ostream& err);

// The first action whose flag is set, in the fixed precedence; the main menu when none is.
Action ChooseAction(const flags::Outcome& parsed);

// Runs one invocation with `args` (argument zero first) and returns the exit status.
int RunSentry(const Context& ctx, std::span<const std::string> args);

}  // namespace trellax
