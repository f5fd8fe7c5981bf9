#include "trellax/system_actions.h"

#include "common/fsutil.h"
#include "common/process.h"

namespace trellax {

std::string escapeAppleScript(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else
      escaped += c;
  }
  return escaped;
}

void MuteSystemAudio() { proc::Run({"osascript", "-e", "set volume output muted true"}); }

Error copyFile(const std::string& source, const std::string& target) {
  Result<std::string> data = fsutil::ReadFile(source);
  if (!data.ok()) return data.error;
  return fsutil::WriteFile(target, data.value, 0644);
}

Error copyDir(const std::string& source, const std::string& target) {
  auto entries = fsutil::ListDir(source);
  if (!entries.ok()) return entries.error;
  fsutil::MkdirAll(target, 0755);
  for (const auto& entry : entries.value) {
    const std::string from = source + "/" + entry.name;
    const std::string to = target + "/" + entry.name;
    if (entry.is_dir) {
      copyDir(from, to);
    } else if (entry.is_regular || entry.is_symlink) {
      copyFile(from, to);
    }
  }
  return std::nullopt;
}

}  // namespace trellax
