#include "trellax/rollback.h"

#include "common/fsutil.h"
#include "trellax/eventlog.h"
#include "trellax/system_actions.h"

namespace trellax {

void RollbackUpdate(const Context& ctx) {
  std::ostream& out = *ctx.out;
  const Layout& layout = ctx.layout;
  out << "\n  ▶ Searching for TRELLAX rollback checkpoints...\n";

  auto entries = fsutil::ListDir(layout.RollbackDir);
  if (!entries.ok() || entries.value.empty()) {
    out << "  ℹ No rollback checkpoints found in: " << layout.RollbackDir << "\n";
    return;
  }

  // Names come in byte order, so the last qualifying folder is the newest checkpoint when the
  // suffix is a year-first date. A link to a folder is not a checkpoint.
  std::string chosen;
  for (const auto& entry : entries.value) {
    if (entry.is_dir && entry.name.rfind("snapshot_", 0) == 0) {
      chosen = layout.RollbackDir + "/" + entry.name;
    }
  }
  if (chosen.empty()) {
    out << "  ℹ No valid rollback snapshots found.\n";
    return;
  }

  out << "  ✓ Restoring checkpoint: " << chosen << "\n";
  copyDir(chosen + "/bin", layout.BinDir);
  copyDir(chosen + "/config", layout.ConfigDir);
  LogEvent(layout, "ROLLBACK_RESTORED: Restored checkpoint from " + chosen);
  out << "  ✓ Rollback restoration complete. Reverted to previous version.\n";
}

}  // namespace trellax
