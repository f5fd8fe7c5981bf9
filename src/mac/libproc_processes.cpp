// The process table from libproc on macOS: no process started to list processes. Built only
// with TRELLAX_LIBPROC (the macOS release preset); everywhere else the adapter reads one ps
// listing instead.
#include <libproc.h>
#include <sys/proc_info.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mac/libproc_processes.h"

namespace mac {

std::optional<Process> LibprocProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) !=
      PROC_PIDTBSDINFO_SIZE) {
    return std::nullopt;  // gone, or not ours to read
  }
  Process process;
  process.pid = pid;
  process.uid = info.pbi_uid;
  // Microseconds: two processes one second apart under the same PID stay apart.
  process.started = static_cast<std::int64_t>(info.pbi_start_tvsec) * 1000000 +
                    static_cast<std::int64_t>(info.pbi_start_tvusec);
  process.name.assign(info.pbi_comm, strnlen(info.pbi_comm, sizeof info.pbi_comm));
  process.name = std::string(StoredName(process.name));
  char path[PROC_PIDPATHINFO_MAXSIZE];
  const int length = proc_pidpath(pid, path, sizeof path);
  if (length > 0) process.path.assign(path, static_cast<size_t>(length));
  return process;
}

Result<std::vector<Process>> LibprocProcesses() {
  const int estimate = proc_listallpids(nullptr, 0);
  if (estimate <= 0) {
    return Fail<std::vector<Process>>(std::string("proc_listallpids: ") + std::strerror(errno));
  }
  // Room for processes started between the two calls.
  std::vector<pid_t> pids(static_cast<size_t>(estimate) + 64);
  const int count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (count <= 0) {
    return Fail<std::vector<Process>>(std::string("proc_listallpids: ") + std::strerror(errno));
  }
  pids.resize(std::min(pids.size(), static_cast<size_t>(count)));
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  std::vector<Process> processes;
  processes.reserve(pids.size());
  for (pid_t pid : pids) {
    if (std::optional<Process> process = LibprocProcess(pid)) {
      processes.push_back(std::move(*process));
    }
  }
  return Ok(std::move(processes));
}

}  // namespace mac
