#include "trellax/rollback.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "common/escape.h"
#include "common/fsutil.h"
#include "common/sharedtree.h"
#include "trellax/eventlog.h"

namespace trellax {
namespace {

// Merges one folder of the checkpoint into its installed place. Each file is written beside its
// place and renamed in, so a running program keeps its old image and launchd's next start gets
// the new one; a replaced file keeps its mode, a new one gets 0644. Only entries root or this
// user owns are restored. An entry that cannot be restored (also a link to nothing, a pipe or a
// socket) is a failure: a rollback that left out a program is no rollback. A checkpoint without
// this folder restores nothing here.
void RestoreFolder(const Layout& layout, const std::string& source, const std::string& target,
                   std::vector<std::string>& failures) {
  if (!fsutil::Exists(source)) return;
  Result<fsutil::UniqueFd> folder = sharedtree::OpenFolder(target, true, 0755);
  if (!folder.ok()) {
    failures.push_back(*folder.error);
    return;
  }
  fsutil::CopyOptions options;
  options.links = fsutil::SourceLinks::kFollowToFiles;
  options.write = fsutil::TargetWrite::kReplace;
  options.uncopyable = fsutil::Uncopyable::kFail;
  options.check_source = [&layout](const std::string& path, int fd) -> Error {
    struct stat info;
    if (fstat(fd, &info) != 0) return fsutil::ErrnoText("stat", path, errno);
    const std::optional<sharedtree::Untrusted> why = sharedtree::Check(info, path);
    if (!why) return std::nullopt;
    ReportUntrusted(layout, *why);
    return "refusing untrusted " + sharedtree::Describe(*why);
  };
  if (Error error =
          fsutil::CopyEntriesInto(source, folder.value.get(), target, options, failures)) {
    failures.push_back(*error);
  }
}

}  // namespace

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
  // suffix is a year-first date. A link to a folder is not a checkpoint, and one that root or
  // this user did not make counts as absent: restoring it would install another account's
  // programs.
  std::string chosen;
  for (auto entry = entries.value.rbegin(); entry != entries.value.rend() && chosen.empty();
       ++entry) {
    if (!entry->is_dir || entry->name.rfind("snapshot_", 0) != 0) continue;
    const std::string path = layout.RollbackDir + "/" + entry->name;
    std::optional<sharedtree::Untrusted> why;
    if (sharedtree::OpenTrusted(path, &why).ok() || !why) {
      chosen = path;
    } else {
      ReportUntrusted(layout, *why);
    }
  }
  if (chosen.empty()) {
    out << "  ℹ No valid rollback snapshots found.\n";
    return;
  }

  // Names in the checkpoint are chosen by whoever wrote it: every path and failure is shown
  // escaped.
  out << "  ✓ Restoring checkpoint: " << escape::Untrusted(chosen) << "\n";
  std::vector<std::string> failures;
  RestoreFolder(layout, chosen + "/bin", layout.BinDir, failures);
  RestoreFolder(layout, chosen + "/config", layout.ConfigDir, failures);
  if (!failures.empty()) {
    for (const std::string& failure : failures) {
      out << "  ✗ Not restored: " << escape::Untrusted(failure) << "\n";
    }
    out << "  ✗ Rollback incomplete: " << failures.size()
        << (failures.size() == 1 ? " item" : " items") << " could not be restored.\n";
    return;
  }
  LogEvent(ctx, "ROLLBACK_RESTORED: Restored checkpoint from " + escape::ForLine(chosen));
  out << "  ✓ Rollback restoration complete. Reverted to previous version.\n";
}

}  // namespace trellax
