#include "trellax/layout.h"

#include "common/fsutil.h"
#include "common/platform.h"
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
  for (const std::string* dir : {&layout.BinDir, &layout.ConfigDir, &layout.LogsDir,
                                 &layout.RescueVaultDir, &layout.RollbackDir}) {
    fsutil::MkdirAll(*dir, 0755);
  }
}

std::string DeriveRootPath(const std::string& executable_as_started,
                           const std::optional<std::string>& start_working_dir,
                           const std::string& install_root) {
  std::string path = executable_as_started;
  if (path.empty()) return install_root;
  if (path.front() != '/') {
    if (!start_working_dir) return install_root;
    if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
    path = *start_working_dir + "/" + path;
  }
  std::string folder = fsutil::Dir(path);
  if (fsutil::Base(folder) == "bin") return fsutil::Dir(folder);
  return folder;
}

std::string getRootPath() {
  return DeriveRootPath(platform::ExecutablePathAsStarted(), platform::StartWorkingDir(),
                        InstallRootPath());
}

std::string getConfigPath(const Layout& layout, std::string_view name) {
  std::string primary = fsutil::Join({layout.ConfigDir, name});
  if (fsutil::Exists(primary)) return primary;
  std::string alternative = fsutil::Join({layout.root, "config", name});
  if (fsutil::Exists(alternative)) return alternative;
  return primary;
}

}  // namespace trellax
