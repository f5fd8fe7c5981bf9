// sondrel: the fleet telemetry agent.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common/platform.h"
#include "sondrel/cli.h"

int main(int argc, char** argv) {
  // First of all: the branding search starts from the path the system started us by.
  platform::CaptureStartState();
  // A reader that goes away (a closed pipe) must not kill us; writes just fail.
  (void)std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv, argv + argc);
  const int status = sondrel::RunAgent(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
