#include "trellax/layout.h"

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
  layout.root = root;
  return layout;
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
