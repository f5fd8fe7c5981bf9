// Reading the shop's configuration files from the shared tree: only files that root or the
// running user owns, in folders nobody else can change, count.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "trellax/layout.h"

namespace trellax {

// The content of configuration file `name`: ConfigDir/name, else root/config/name, the first
// where something exists and is trusted. An untrusted file counts as absent and is named once in
// the sentinel log. An error when no file could be read.
Result<std::string> ReadConfigFile(const Layout& layout, std::string_view name);

}  // namespace trellax
