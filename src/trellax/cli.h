// The sentry's entry: prepare the folders, load the branding, read the flags, run one action.
#pragma once

#include <span>
#include <string>

#include "trellax/context.h"

namespace trellax {

// Runs one invocation with `args` (argument zero first) and returns the exit status.
int RunSentry(const Context& ctx, std::span<const std::string> args);

}  // namespace trellax
