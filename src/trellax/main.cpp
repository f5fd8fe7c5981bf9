// trellax: the sentry program.
#include "build_settings.h"
#include "trellax/cli.h"

int main(int argc, char** argv) {
  return trellax::SentryMain(argc, argv, trellax::kDaemonPause, build_settings::kAnyViewerTeamID);
}
