// Pieces the two console menus share.
#pragma once

#include <string>
#include <string_view>

#include "trellax/context.h"

namespace trellax {

// Disables autostart when the agent is loaded or running, else enables it, and says so.
void ToggleStartWithOS(const Context& ctx);

}  // namespace trellax
