// Restoring the installation from a saved checkpoint: the newest "snapshot_" folder in the
// rollback folder is copied back over the installed programs and configuration.
#pragma once

#include "trellax/context.h"

namespace trellax {

// Restores the checkpoint whose name sorts last and reports on ctx.out.
void RollbackUpdate(const Context& ctx);

}  // namespace trellax
