#include "trellax/config_file.h"

#include "common/fsutil.h"
#include "common/sharedtree.h"
#include "trellax/eventlog.h"

namespace trellax {

Result<std::string> ReadConfigFile(const Layout& layout, std::string_view name) {
  for (const std::string& path : configCandidatePaths(layout, name)) {
    if (!fsutil::Exists(path)) continue;
    std::optional<sharedtree::Untrusted> why;
    Result<std::string> content = sharedtree::ReadTrusted(path, &why);
    if (content.ok() || !why) return content;
    // Another account's file would speak for the shop: it is passed over as if absent.
    ReportUntrusted(layout, *why);
  }
  return Fail<std::string>(
      fsutil::ErrnoText("open", fsutil::Join({layout.ConfigDir, name}), ENOENT));
}

}  // namespace trellax
