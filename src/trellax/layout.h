// The installation's folder tree, the product constants beside it, and the two lookups that let
// a copy of the program run from outside the tree: its derived root and configuration files.
#pragma once

#include <sys/types.h>

#include <optional>

#include <string>
#include <string_view>
#include <vector>
#include "common/identity.h"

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
  // The account's own folders for its logs and rescue vault: LogsDir/<uid> and
  // RescueVaultDir/<uid>, or the fallbacks in its home folder (see ResolveUserFolders).
  std::string UserLogsDir;
  std::string UserVaultDir;
  // The account those folders belong to. Root working for a customer under sudo writes and reads
  // them as that account (identity::ActingAs), so nothing in them becomes root's and root never
  // has to trust the customer's files.
  identity::Customer account;
  std::string root;  // the folder the running program belongs to (getRootPath)
};

// The tree below `install_root`, with `root` as the running program's folder. The account's
// folders are the running user's shared ones until ResolveUserFolders decides.
Layout MakeLayout(const std::string& install_root, const std::string& root);

// Where the account `uid` keeps its logs and rescue vault, decided once per run: its folder
// named by the uid below LogsDir and RescueVaultDir, made private (0700, owned by `uid`) by
// sharedtree::OpenPrivateFolder. When another account holds that name (or the way to it), the
// folder is home/Library/Logs/TRELLAX, or home/Library/Application Support/TRELLAX/rescue_vault,
// made the same way. Fills UserLogsDir and UserVaultDir and returns, for the caller to log, one
// "PRIVATE_FOLDER_TAKEN: <path> owned by uid N; using <fallback>" per folder moved to the home.
// Any other failure to make the shared one (no rights in a folder the installer did not open to
// every account) uses the home folder too, with the reason. Without a home folder the shared
// name stays, and every writer refuses it. The home folder's own is made as `account` (when root
// works for it under sudo), which the layout keeps.
std::vector<std::string> ResolveUserFolders(Layout& layout, uid_t uid, const std::string& home);
std::vector<std::string> ResolveUserFolders(Layout& layout, const identity::Customer& account);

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
