// trellax: the sentry program.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common/platform.h"
#include "trellax/cli.h"

int main(int argc, char** argv) {
  platform::CaptureStartState();
  // A reader that goes away (a closed pipe) must not kill us mid-action; writes just fail.
  (void)std::signal(SIGPIPE, SIG_IGN);

  trellax::Context ctx;
  ctx.layout = trellax::ProcessLayout();
  ctx.home = platform::HomeDir();
  std::vector<std::string> args(argv, argv + argc);
  int status = trellax::RunSentry(ctx, args);
  std::cout.flush();
  return status;
}
