// The browsers' lockout reset: a scareware page survives a forced quit because macOS and the
// browsers reopen the last windows at the next start, and Chromium-family browsers offer to
// restore tabs after an unclean exit. This removes those traps so the browsers start clean.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "mac/port.h"

namespace trellax {

// Shell-style patterns below the home folder: "*" matches within one path component, matches
// are taken in ascending name order.
inline constexpr std::array<std::string_view, 8> kSavedStatePatterns = {
    "Library/Saved Application State/com.apple.Safari*.savedState",
    "Library/Saved Application State/com.google.Chrome*.savedState",
    "Library/Saved Application State/com.microsoft.edgemac*.savedState",
    "Library/Saved Application State/org.mozilla.firefox*.savedState",
    "Library/Saved Application State/com.brave.Browser*.savedState",
    "Library/Saved Application State/company.thebrowser.Browser*.savedState",
    "Library/Saved Application State/com.operasoftware.Opera*.savedState",
    "Library/Saved Application State/com.vivaldi.Vivaldi*.savedState",
};

// One Preferences file per Chromium-family profile folder.
inline constexpr std::array<std::string_view, 3> kChromiumPreferencePatterns = {
    "Library/Application Support/Google/Chrome/*/Preferences",
    "Library/Application Support/Microsoft Edge/*/Preferences",
    "Library/Application Support/BraveSoftware/Brave-Browser/*/Preferences",
};

// Matched and written as plain bytes; the preferences are not parsed.
inline constexpr std::string_view kCrashedExitMarker = "\"exit_type\":\"Crashed\"";
inline constexpr std::string_view kNormalExitMarker = "\"exit_type\":\"Normal\"";

// Removes the saved states and Safari's session and notification files, marks crashed Chromium
// profiles as having exited normally (files without the marker are not rewritten), then flushes
// the DNS caches. With no home folder nothing at all happens. A browser that is not installed
// leaves nothing to remove and is no failure; what could not be removed or rewritten is
// returned, one reason each, and the rest of the reset goes on.
std::vector<std::string> ResetBrowserLockouts(mac::Port& port, const std::string& home);

}  // namespace trellax
