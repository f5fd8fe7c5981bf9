// Small system actions several features share: text made safe for an AppleScript string,
// muting the speakers, and copying files and folder trees.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "mac/port.h"

namespace trellax {

// Backslashes doubled first, then every double quotation mark preceded by a backslash; nothing
// else changes. For text placed between the quotes of an AppleScript string literal.
std::string escapeAppleScript(std::string_view text);

// Mutes the speakers, waited for; the reason when it failed.
Error MuteSystemAudio(mac::Port& port);

// Reads the whole source (links followed) and writes it to the target: a new target gets mode
// 0644 less the umask, an existing one keeps its mode and identity. The parent is not created.
Error copyFile(const std::string& source, const std::string& target);

// Merges the source tree into the target, entries in name order: folders recursively, every
// other entry through copyFile (so a link to a file arrives as a regular file, a link to a
// folder or a dangling link as nothing). Only a source that cannot be listed is an error;
// everything below it is swallowed. Pipes, sockets and devices are skipped.
Error copyDir(const std::string& source, const std::string& target);

}  // namespace trellax
