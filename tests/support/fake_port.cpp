#include "support/fake_port.h"

#include <algorithm>

namespace testing_support {

mac::Process& FakePort::Run(int pid, const std::string& path, uid_t uid) {
  mac::Process process;
  process.pid = pid;
  process.uid = uid == kUser ? user : uid;
  process.started = 1773470000 + pid;
  process.path = path;
  const size_t slash = path.rfind('/');
  process.name =
      std::string(mac::StoredName(slash == std::string::npos ? path : path.substr(slash + 1)));
  processes.push_back(process);
  return processes.back();
}

Result<std::vector<mac::Process>> FakePort::Processes() {
  ++listings;
  if (listing_error) return Fail<std::vector<mac::Process>>(*listing_error);
  std::vector<mac::Process> sorted = processes;
  std::sort(sorted.begin(), sorted.end(),
            [](const mac::Process& a, const mac::Process& b) { return a.pid < b.pid; });
  return Ok(std::move(sorted));
}

Error FakePort::Stop(const mac::Process& process) {
  stop_attempts.push_back(process.pid);
  auto refused = refuse_stop.find(process.pid);
  if (refused != refuse_stop.end()) return refused->second;
  auto running = std::find_if(processes.begin(), processes.end(),
                              [&](const mac::Process& p) { return p.pid == process.pid; });
  if (running == processes.end()) return "it is no longer running";
  if (running->started != process.started) {
    return "its process ID now belongs to another process, which was left alone";
  }
  processes.erase(running);
  return std::nullopt;
}

void FakePort::Sleep(std::chrono::milliseconds pause) {
  sleeps.push_back(pause);
  now += pause;
}

}  // namespace testing_support
