// The browsers' lockout reset: a scareware page survives a forced quit because macOS and the
// browsers reopen the last windows at the next start, and Chromium-family browsers offer to
// restore tabs after an unclean exit. This removes those traps so the browsers start clean.
#pragma once

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mac/port.h"

namespace trellax {

// The browsers' saved states, shell-style patterns below the home folder: "*" matches within one
// path component, matches are taken in ascending name order. Each names the browser whose
// windows it reopens, as the customer knows it.
struct SavedStatePattern {
  std::string_view pattern;
  std::string_view browser;
};
inline constexpr std::array<SavedStatePattern, 8> kSavedStatePatterns = {{
    {"Library/Saved Application State/com.apple.Safari*.savedState", "Safari"},
    {"Library/Saved Application State/com.google.Chrome*.savedState", "Google Chrome"},
    {"Library/Saved Application State/com.microsoft.edgemac*.savedState", "Microsoft Edge"},
    {"Library/Saved Application State/org.mozilla.firefox*.savedState", "Firefox"},
    {"Library/Saved Application State/com.brave.Browser*.savedState", "Brave"},
    {"Library/Saved Application State/company.thebrowser.Browser*.savedState", "Arc"},
    {"Library/Saved Application State/com.operasoftware.Opera*.savedState", "Opera"},
    {"Library/Saved Application State/com.vivaldi.Vivaldi*.savedState", "Vivaldi"},
}};

// One entry of a browser's session state (the windows and tabs it reopens at its next start),
// which the reset removes.
struct SessionState {
  std::string path;          // the entry, below the home folder
  std::string_view browser;  // as the customer knows it
  // Its name, unlike every other session state's: the entry's own name, except for Safari's
  // sandboxed saved state, whose own name is that of the saved state beside the others.
  std::string name;
  bool tree = true;  // removed with all it holds; else as a file (an empty folder at most)
};

// The session state present below `home`, in the order the reset removes it: the saved states of
// kSavedStatePatterns, Safari's LastSession.plist, then Safari's sandboxed saved state. Nothing
// with no home folder.
std::vector<SessionState> FindSessionStates(const std::string& home);

// One Preferences file per Chromium-family profile folder.
inline constexpr std::array<std::string_view, 3> kChromiumPreferencePatterns = {
    "Library/Application Support/Google/Chrome/*/Preferences",
    "Library/Application Support/Microsoft Edge/*/Preferences",
    "Library/Application Support/BraveSoftware/Brave-Browser/*/Preferences",
};

// Matched and written as plain bytes; the preferences are not parsed.
inline constexpr std::string_view kCrashedExitMarker = "\"exit_type\":\"Crashed\"";
inline constexpr std::string_view kNormalExitMarker = "\"exit_type\":\"Normal\"";

// What a reset left behind.
struct LockoutReset {
  std::vector<std::string> problems;  // what could not be removed or rewritten, one reason each
  std::vector<SessionState> kept;     // session state left in place because no copy was saved
};

// Removes the session state, Safari's notification permissions (they reopen no page, but let a
// scam page keep pushing alerts), marks crashed Chromium profiles as having exited normally
// (files without the marker are not rewritten), then flushes the DNS caches. Session state is
// removed only when its path is in `saved`, the entries a rescue vault holds whole copies of:
// the rest is kept and returned, so nothing is lost that was not saved first. With no home folder
// nothing at all happens. A browser that is not installed leaves nothing to remove and is no
// failure; the rest of the reset goes on after each failure.
LockoutReset ResetBrowserLockouts(mac::Port& port, const std::string& home,
                                  const std::set<std::string>& saved);
// The same with every session state removed, for a caller that keeps no copies (the purge).
std::vector<std::string> ResetBrowserLockouts(mac::Port& port, const std::string& home);

}  // namespace trellax
