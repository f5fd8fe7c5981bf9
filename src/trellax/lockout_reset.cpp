#include "trellax/lockout_reset.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "common/fsutil.h"
#include "mac/port.h"

namespace trellax {
namespace {

bool HasGlobMagic(std::string_view component) {
  return component.find_first_of("*?[") != std::string_view::npos;
}

std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool EntryExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Every path of `pattern` below `base` that exists, in ascending name order. The base is taken
// literally, so a home folder whose name holds "*" or "[" is not read as a pattern.
std::vector<std::string> ExpandGlob(const std::string& base, std::string_view pattern) {
  std::vector<std::string> paths{fsutil::Clean(base)};
  for (std::string_view component : SplitComponents(pattern)) {
    std::vector<std::string> next;
    const std::string part(component);
    const std::string slash_part = "/" + part;
    for (const std::string& dir : paths) {
      if (!HasGlobMagic(component)) {
        next.push_back(dir + slash_part);
        continue;
      }
      auto entries = fsutil::ListDir(dir);  // sorted by name in byte order
      if (!entries.ok()) continue;
      for (const auto& entry : entries.value) {
        // As in the shell, a wildcard does not match a leading dot.
        if (fnmatch(part.c_str(), entry.name.c_str(), FNM_PERIOD) == 0) {
          next.push_back(dir + "/" + entry.name);
        }
      }
    }
    paths = std::move(next);
  }
  std::vector<std::string> existing;
  for (std::string& path : paths) {
    if (EntryExists(path)) existing.push_back(std::move(path));
  }
  return existing;
}

// Removes a file (or an empty folder), as the shell's rm without -r would; a missing one is no
// failure.
void RemoveFile(const std::string& path, std::vector<std::string>& problems) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    problems.push_back(fsutil::ErrnoText("remove", path, errno));
  }
}

void RemoveTree(const std::string& path, std::vector<std::string>& problems) {
  if (Error error = fsutil::RemoveAll(path)) problems.push_back(std::move(*error));
}

// Safari's session files outside the saved states' folder.
constexpr std::string_view kLastSession = "Library/Safari/LastSession.plist";
constexpr std::string_view kSandboxedSafariState =
    "Library/Containers/com.apple.Safari/Data/Library/Saved Application "
    "State/com.apple.Safari.savedState";
constexpr std::string_view kSandboxedSafariStateName = "com.apple.Safari.savedState (container)";

// `saved` null: every session state goes.
LockoutReset Reset(mac::Port& port, const std::string& home, const std::set<std::string>* saved) {
  LockoutReset reset;
  if (home.empty()) return reset;

  for (SessionState& state : FindSessionStates(home)) {
    if (saved && saved->count(state.path) == 0) {
      reset.kept.push_back(std::move(state));
    } else if (state.tree) {
      RemoveTree(state.path, reset.problems);
    } else {
      RemoveFile(state.path, reset.problems);
    }
  }
  RemoveFile(fsutil::Join({home, "Library/Safari/UserNotificationPermissions.plist"}),
             reset.problems);

  for (std::string_view pattern : kChromiumPreferencePatterns) {
    for (const std::string& match : ExpandGlob(home, pattern)) {
      // Only a file can be a profile's preferences; anything else is passed over.
      struct stat info;
      if (lstat(match.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      Result<std::string> content = fsutil::ReadFile(match);
      if (!content.ok()) {
        reset.problems.push_back(std::move(*content.error));
        continue;
      }
      // Untouched files keep their modification time: only a crashed profile is rewritten.
      if (content.value.find(kCrashedExitMarker) == std::string::npos) continue;
      // Replaced whole: a browser starting meanwhile, or a power cut, never finds it half
      // written. Its mode stays.
      if (Error error = fsutil::WriteFileAtomic(
              match, ReplaceAll(std::move(content.value), kCrashedExitMarker, kNormalExitMarker),
              info.st_mode & 07777, fsutil::ModeRule::kExact)) {
        reset.problems.push_back(std::move(*error));
      }
    }
  }

  // The caches refill by themselves; a flush that fails leaves nothing behind to report.
  port.FlushNameCaches();
  return reset;
}

}  // namespace

std::vector<SessionState> FindSessionStates(const std::string& home) {
  std::vector<SessionState> states;
  if (home.empty()) return states;
  for (const SavedStatePattern& saved_state : kSavedStatePatterns) {
    for (std::string& match : ExpandGlob(home, saved_state.pattern)) {
      std::string name = fsutil::Base(match);
      states.push_back({std::move(match), saved_state.browser, std::move(name), true});
    }
  }
  // Taken as they are, without the patterns' glob.
  const std::string last_session = fsutil::Join({home, kLastSession});
  if (EntryExists(last_session)) {
    states.push_back({last_session, "Safari", fsutil::Base(last_session), false});
  }
  const std::string sandboxed = fsutil::Join({home, kSandboxedSafariState});
  if (EntryExists(sandboxed)) {
    states.push_back({sandboxed, "Safari", std::string(kSandboxedSafariStateName), true});
  }
  return states;
}

LockoutReset ResetBrowserLockouts(mac::Port& port, const std::string& home,
                                  const std::set<std::string>& saved) {
  return Reset(port, home, &saved);
}

std::vector<std::string> ResetBrowserLockouts(mac::Port& port, const std::string& home) {
  return Reset(port, home, nullptr).problems;
}

}  // namespace trellax
