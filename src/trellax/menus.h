// Pieces the two console menus share.
#pragma once

#include <string>
#include <string_view>

#include "trellax/context.h"

namespace trellax {

// Disables autostart when the agent is loaded or running, else enables it, and says so.
void ToggleStartWithOS(const Context& ctx);

// The host part of an address such as "https://user@host:8443/path" ("host"); empty when the
// address has none.
std::string HostOfUrl(std::string_view url);

}  // namespace trellax
