// trellax: the sentry program.
#include <unistd.h>

#include "trellax/cli.h"

int main(int argc, char** argv) {
  return trellax::SentryMain(argc, argv, trellax::kDaemonPause, geteuid() == 0);
}
