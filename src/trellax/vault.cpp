#include "trellax/vault.h"

#include <set>
#include <string_view>
#include <vector>

#include "common/fsutil.h"
#include "common/sharedtree.h"
#include "common/timefmt.h"
#include "trellax/lockout_reset.h"

namespace trellax {
namespace {

struct VaultItem {
  std::string_view source;  // below the home folder: a folder, or the one file
  std::string_view name;    // in the vault folder
};

// Copied in this order, each only when its source exists.
constexpr VaultItem kVaultItems[] = {
    {"Library/Saved Application State/com.apple.Safari.savedState", "com.apple.Safari.savedState"},
    {"Library/Safari/LastSession.plist", "LastSession.plist"},
    {"Library/Saved Application State/com.google.Chrome.savedState",
     "com.google.Chrome.savedState"},
    {"Library/Saved Application State/com.microsoft.edgemac.savedState",
     "com.microsoft.edgemac.savedState"},
    {"Library/Saved Application State/org.mozilla.firefox.savedState",
     "org.mozilla.firefox.savedState"},
};

}  // namespace

std::string RescueInstructions(std::time_t now) {
  return "TRELLAX VoroReraro — Browser Session Rescue Vault\n"
         "===============================================\n"
         "Timestamp: " +
         timefmt::Rfc1123Local(now) +
         "\n"
         "\n"
         "These session states were safely staged aside during emergency scam defusal\n"
         "to prevent malicious reload loops from automatically reopening.\n"
         "\n"
         "If legitimate work tabs need to be reviewed or restored, an IT technician\n"
         "can inspect or restore these saved state folders to:\n"
         "  ~/Library/Saved Application State/\n";
}

StagedVault StageRescueVault(const Layout& layout, const std::string& home, const VaultClock& now) {
  StagedVault staged;
  if (home.empty()) return staged;
  const std::string stamp = timefmt::LocalStamp(now());
  // The vault holds the user's browser sessions (cookies, tokens) in a folder every account can
  // reach: each staging gets a folder of its own, made new and private, never one that exists
  // (anyone could have made that in advance, with links inside).
  Result<sharedtree::NewFolder> made = sharedtree::MakeNewFolder(layout.UserVaultDir, stamp, 0700);
  if (!made.ok()) {
    staged.path = fsutil::Join({layout.UserVaultDir, stamp});
    staged.problems.push_back(*made.error);
    return staged;
  }
  staged.path = made.value.path;
  const int vault = made.value.fd.get();
  fsutil::CopyOptions options;
  options.links = fsutil::SourceLinks::kFollowToFiles;
  options.write = fsutil::TargetWrite::kExclusive;
  options.file_mode = 0600;
  options.folder_mode = 0700;
  options.mode_rule = fsutil::ModeRule::kExact;
  // The reset removes only what this copied whole: anything passed over leaves the source.
  options.uncopyable = fsutil::Uncopyable::kFail;
  const auto stage = [&](const std::string& source, const std::string& name) {
    std::vector<std::string> failures;
    Error error =
        fsutil::CopyInto(source, vault, name, made.value.path + "/" + name, options, failures);
    if (error) failures.push_back(std::move(*error));
    if (failures.empty()) staged.saved.insert(source);
    for (std::string& failure : failures) staged.problems.push_back(std::move(failure));
  };
  // A missing source just means that browser had nothing saved.
  std::set<std::string> fixed;
  for (const VaultItem& item : kVaultItems) {
    const std::string source = fsutil::Join({home, item.source});
    fixed.insert(source);
    if (fsutil::Exists(source)) stage(source, std::string(item.name));
  }
  // Then everything else the lockout reset would remove (other browsers, preview editions,
  // Safari's sandboxed state), each under its own name.
  for (const SessionState& state : FindSessionStates(home)) {
    if (fixed.count(state.path) == 0) stage(state.path, state.name);
  }
  if (Error error =
          fsutil::WriteFileAtomicAt(vault, made.value.path, kRescueInstructionsName,
                                    RescueInstructions(now()), 0600, fsutil::ModeRule::kExact)) {
    staged.problems.push_back(std::move(*error));
  }
  return staged;
}

StagedVault StageRescueVault(const Layout& layout, const std::string& home) {
  return StageRescueVault(layout, home, [] { return std::time(nullptr); });
}

}  // namespace trellax
