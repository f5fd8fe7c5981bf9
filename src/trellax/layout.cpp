#include "trellax/layout.h"

#include <unistd.h>

#include "common/escape.h"
#include "common/fsutil.h"
#include "common/platform.h"
#include "common/sharedtree.h"
#include "common/sysroot.h"

namespace trellax {

Layout MakeLayout(const std::string& install_root, const std::string& root) {
  Layout layout;
  layout.InstallRoot = fsutil::Clean(install_root);
  layout.BinDir = fsutil::Join({install_root, "bin"});
  layout.ConfigDir = fsutil::Join({install_root, "config"});
  layout.LogsDir = fsutil::Join({install_root, "logs"});
  layout.RescueVaultDir = fsutil::Join({install_root, "rescue_vault"});
  layout.RollbackDir = fsutil::Join({install_root, "rollback"});
  layout.UserLogsDir = fsutil::Join({layout.LogsDir, std::to_string(geteuid())});
  layout.UserVaultDir = fsutil::Join({layout.RescueVaultDir, std::to_string(geteuid())});
  layout.root = root;
  return layout;
}

std::vector<std::string> ResolveUserFolders(Layout& layout, uid_t uid, const std::string& home) {
  struct Place {
    std::string* folder;
    const std::string& shared_parent;
    const char* below_home;
  };
  const Place places[] = {
      {&layout.UserLogsDir, layout.LogsDir, "Library/Logs/TRELLAX"},
      {&layout.UserVaultDir, layout.RescueVaultDir,
       "Library/Application Support/TRELLAX/rescue_vault"},
  };
  std::vector<std::string> notes;
  for (const Place& place : places) {
    const std::string shared = fsutil::Join({place.shared_parent, std::to_string(uid)});
    *place.folder = shared;
    // Any account may make names in the shared folders: one made in advance, or a link, is
    // never used. Other failures (no rights in a root's folder) leave the shared name, which
    // the writers then report as their own failure.
    std::optional<sharedtree::Untrusted> taken;
    const Result<fsutil::UniqueFd> made = sharedtree::OpenPrivateFolder(shared, uid, &taken);
    if (made.ok() || home.empty()) continue;
    // Not the shared one: the account's own home keeps it, so that no line and no session is
    // lost for want of a folder.
    const std::string fallback = fsutil::Join({home, place.below_home});
    *place.folder = fallback;
    {
      const identity::ActingAs as(layout.account);
      if (!as.error()) {
        IgnoreError(sharedtree::OpenPrivateFolder(fallback, uid),
                    "every writer of the folder meets the same failure and reports it");
      }
    }
    const std::string why = taken ? sharedtree::Describe(*taken) : *made.error;
    notes.push_back("PRIVATE_FOLDER_TAKEN: " + escape::ForLine(why) + "; using " +
                    escape::ForLine(fallback));
  }
  return notes;
}

std::vector<std::string> ResolveUserFolders(Layout& layout, const identity::Customer& account) {
  layout.account = account;
  return ResolveUserFolders(layout, account.uid, account.home);
}

static std::string InstallRootPath() { return sysroot::Path("/Users/Shared/Tools/TRELLAX"); }

const Layout& ProcessLayout() {
  static const Layout layout = MakeLayout(InstallRootPath(), getRootPath());
  return layout;
}

void EnsureDirectories(const Layout& layout) {
  // Made without following links, inside folders that root or this user owns. A tree that
  // belongs to another account is refused here, never used; every writer meets the same refusal
  // and reports it as its own failure.
  for (const std::string* dir : {&layout.BinDir, &layout.ConfigDir, &layout.LogsDir,
                                 &layout.RescueVaultDir, &layout.RollbackDir}) {
    if (!sharedtree::OpenFolder(*dir, true, 0755).ok()) continue;
  }
}

std::string DeriveRootPath(const std::string& executable_as_started,
                           const std::optional<std::string>& start_working_dir,
                           const std::string& install_root) {
  const std::string path = platform::AbsoluteProgramPath(executable_as_started, start_working_dir);
  if (path.empty()) return install_root;
  std::string folder = fsutil::Dir(path);
  if (fsutil::Base(folder) == "bin") return fsutil::Dir(folder);
  return folder;
}

std::string getRootPath() {
  return DeriveRootPath(platform::ExecutablePathAsStarted(), platform::StartWorkingDir(),
                        InstallRootPath());
}

std::vector<std::string> configCandidatePaths(const Layout& layout, std::string_view name) {
  std::vector<std::string> paths = {fsutil::Join({layout.ConfigDir, name})};
  std::string alternative = fsutil::Join({layout.root, "config", name});
  if (alternative != paths.front()) paths.push_back(std::move(alternative));
  return paths;
}

std::string getConfigPath(const Layout& layout, std::string_view name) {
  for (const std::string& path : configCandidatePaths(layout, name)) {
    if (fsutil::Exists(path)) return path;
  }
  return fsutil::Join({layout.ConfigDir, name});
}

}  // namespace trellax
