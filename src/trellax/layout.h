// The installation's folder tree, the product constants beside it, and the two lookups that let
// a copy of the program run from outside the tree: its derived root and configuration files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trellax {

inline constexpr const char* kProductVersion = "0.1.0-alpha";
inline constexpr const char* kAgentLabel = "com.ondracor.trellax.sentry";

struct Layout {
  std::string InstallRoot;
  std::string BinDir;
  std::string ConfigDir;
  std::string LogsDir;
  std::string RescueVaultDir;
  std::string RollbackDir;
  std::string root;  // the folder the running program belongs to (getRootPath)
};

// The tree below `install_root`, with `root` as the running program's folder.
Layout MakeLayout(const std::string& install_root, const std::string& root);

// The process's layout, computed once: the fixed tree and the running program's root.
const Layout& ProcessLayout();

// Creates BinDir, ConfigDir, LogsDir, RescueVaultDir and RollbackDir with their parents
// (mode 0755 less the umask); failures are ignored.
void EnsureDirectories(const Layout& layout);

// The running program's folder, derived from its path as reported at start: a final folder
// named exactly "bin" means its parent; no usable path means `install_root`.
std::string DeriveRootPath(const std::string& executable_as_started,
                           const std::optional<std::string>& start_working_dir,
                           const std::string& install_root);
std::string getRootPath();

// ConfigDir/name when something exists there, else root/config/name when something exists
// there, else ConfigDir/name.
std::string getConfigPath(const Layout& layout, std::string_view name);

// Where a configuration file is read from: the candidates of getConfigPath in order, each
// used only when something exists there and it is trusted (see common/sharedtree.h).
std::vector<std::string> configCandidatePaths(const Layout& layout, std::string_view name);

}  // namespace trellax
