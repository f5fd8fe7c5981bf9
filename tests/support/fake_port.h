// The in-memory Mac the unit tests run on: a test says which processes run, which stops are
// refused, and moves the clock; nothing is started and nothing waits.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "mac/port.h"

namespace testing_support {

class FakePort : public mac::Port {
 public:
  // What runs. Stop removes a process from here; tests add and remove freely.
  std::vector<mac::Process> processes;
  // Set: the listing fails with this reason.
  Error listing_error;
  // A PID here refuses Stop with the text given.
  std::map<int, std::string> refuse_stop;
  uid_t user = 501;
  mac::Clock::time_point now = mac::Clock::time_point(std::chrono::seconds(1773479107));

  // What was asked, in order.
  int listings = 0;
  std::vector<int> stop_attempts;
  std::vector<std::chrono::milliseconds> sleeps;

  // A process of `uid` (the user when not given) named by the last element of `path`.
  mac::Process& Run(int pid, const std::string& path, uid_t uid = kUser);

  Result<std::vector<mac::Process>> Processes() override;
  Error Stop(const mac::Process& process) override;
  uid_t User() override { return user; }
  mac::Clock::time_point Now() override { return now; }
  void Sleep(std::chrono::milliseconds pause) override;

  static constexpr uid_t kUser = static_cast<uid_t>(-1);  // "the port's user"
};

}  // namespace testing_support
