// The rescue vault: before the panic defusal deletes the browsers' saved session state, a copy
// goes into a new time-stamped folder with a note for the technician who may restore it.
#pragma once

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "trellax/layout.h"

namespace trellax {

inline constexpr const char* kRescueInstructionsName = "RESCUE_INSTRUCTIONS.txt";

// Read once for the folder's stamp and again, after copying, for the note; tests fix it.
using VaultClock = std::function<std::time_t()>;

// The technician's note, ten lines, stamped with `now` in local time.
std::string RescueInstructions(std::time_t now);

// What a staging made: the folder's path (also when nothing could be copied or written into
// it; empty with no home folder), every failure on the way, in order, and the sources it copied
// whole (full paths): only those may be removed afterwards.
struct StagedVault {
  std::string path;
  std::vector<std::string> problems;
  std::set<std::string> saved;
};

// Copies the saved state found under `home` into a new private folder (mode 0700, files 0600)
// UserVaultDir/<YYYYMMDD_HHMMSS>, or <YYYYMMDD_HHMMSS>-2, -3, ... when that name is taken, and
// writes the note there: first the five fixed items of Safari, Chrome, Edge and Firefox, then
// every other session state the lockout reset removes (FindSessionStates), each under its name.
// A source counts as saved only when nothing in it failed or was passed over. With no home
// folder nothing is created. Failures never stop it: the vault must not hold up the defusal, so
// they are returned for the caller to report.
StagedVault StageRescueVault(const Layout& layout, const std::string& home, const VaultClock& now);
StagedVault StageRescueVault(const Layout& layout, const std::string& home);  // the wall clock

}  // namespace trellax
