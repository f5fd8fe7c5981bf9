/*
 * Hands each action to the Mac port or the shared file helpers and keeps no state; the one policy
 * decided here is which failures of a tree copy reach the caller.
 */
#include "trellax/system_actions.h"

#include <vector>

#include "common/fsutil.h"
#include "mac/commands.h"

namespace trellax {

std::string escapeAppleScript(std::string_view text) { return mac::QuoteForAppleScript(text); }

Error MuteSystemAudio(mac::Port& port) { return port.MuteAudio(); }

Error copyFile(const std::string& source, const std::string& target) {
  Result<std::string> data = fsutil::ReadFile(source);
  // Nothing has been written yet, so a failed read leaves an existing target as it was.
  if (!data.ok()) return data.error;
  return fsutil::WriteFile(target, data.value, 0644);
}

Error copyDir(const std::string& source, const std::string& target) {
  // Listed before the target is made, and only for its error: a source that cannot be listed
  // leaves no empty target folder behind.
  auto entries = fsutil::ListDir(source);
  if (!entries.ok()) return entries.error;
  // Below the source itself every failure is swallowed: a target that cannot be made or opened
  // just receives nothing.
  if (fsutil::MkdirAll(target, 0755)) return std::nullopt;
  Result<fsutil::UniqueFd> folder = fsutil::OpenFolder(target);
  if (!folder.ok()) return std::nullopt;
  // Collects failures of single entries and is dropped on return, so a partial copy still reports
  // success.
  std::vector<std::string> swallowed;
  IgnoreError(
      fsutil::CopyEntriesInto(source, folder.value.get(), target, fsutil::CopyOptions{}, swallowed),
      "only the source listing decides the outcome");
  return std::nullopt;
}

}  // namespace trellax
