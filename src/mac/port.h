// The one door to macOS. Everything the sentry asks of the operating system that is more than a
// file read or write passes through a Port, and comes back as typed facts: a process is an
// integer PID, a uid, a start time, a path and a name, never a line of text. The system adapter
// (system_port.cpp) owns the tool paths, command lines and output parsers; the in-memory fake
// (fake_port.h) serves the unit tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace mac {

// The kernel keeps at most this many bytes of a process's name on macOS (Linux keeps 15).
inline constexpr std::size_t kProcessNameBytes = 16;

struct Process {
  int pid = 0;
  uid_t uid = 0;
  // When the process started, in seconds of the system's clock. Together with the PID it names
  // one process: a PID reused later has another start time.
  std::int64_t started = 0;
  // The executable's path where the system tells it (absolute on macOS); empty or a bare name
  // where it does not. Text the process's owner chose: never run, opened or passed on unchecked.
  std::string path;
  std::string name;  // the kernel's short name, at most kProcessNameBytes bytes

  friend bool operator==(const Process&, const Process&) = default;
};

using Clock = std::chrono::system_clock;

class Port {
 public:
  virtual ~Port() = default;

  // Every running process of every account, each PID once, in PID order.
  virtual Result<std::vector<Process>> Processes() = 0;
  // Ends `process` with SIGKILL, but only while its PID still belongs to the process of the
  // snapshot (the same start time): a PID reused meanwhile is left alone and the answer says so.
  virtual Error Stop(const Process& process) = 0;
  // The account this program runs as.
  virtual uid_t User() = 0;

  virtual Clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds pause) = 0;
};

// The adapter for the machine this program runs on.
Port& SystemPort();

// A process's short name as the kernel keeps it: the first kProcessNameBytes bytes of `name`.
std::string_view StoredName(std::string_view name);

// True when `process`'s short name contains `search` (cut to the stored length first), letter
// case ignored: how `pgrep -i <search>` picks processes.
bool NameContains(const Process& process, std::string_view search);

// The process listing the adapter reads elsewhere than on macOS's libproc:
//   ps -axww -o pid=,uid=,lstart=,comm=
// one process a line: PID, uid, the start time as five words ("Wed Dec 16 08:57:59 2026"), then
// the rest of the line as the command (macOS prints the executable's path there, Linux its
// name). A line that does not parse is skipped: a line break inside a process's name yields such
// lines. A PID listed twice is dropped altogether, since a forged line could otherwise speak for
// another process.
std::vector<Process> ParseProcessListing(std::string_view output);

// The start time of `ps -o lstart=` ("Wed Dec 16 08:57:59 2026", blanks as printed) as seconds,
// or -1 when it does not read as one.
std::int64_t ParseStartTime(std::string_view text);

}  // namespace mac
