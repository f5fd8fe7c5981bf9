// The process table from libproc (macOS only; see libproc_processes.cpp).
#pragma once

#include <optional>
#include <vector>

#include "mac/port.h"

namespace mac {

// Every process the caller may read, in PID order.
Result<std::vector<Process>> LibprocProcesses();
// One process by its PID, or nothing when there is none (or it cannot be read).
std::optional<Process> LibprocProcess(int pid);

}  // namespace mac
