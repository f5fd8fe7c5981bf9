// trellax: the sentry program.
#include <unistd.h>

#include "build_settings.h"
#include "trellax/cli.h"

// Root is judged by the effective user ID, so a run through sudo counts. SentryMain's result
// becomes the exit status.
int main(int argc, char** argv) {
  return trellax::SentryMain(argc, argv,
                             {.daemon_pause = trellax::kDaemonPause,
                              .root = geteuid() == 0,
                              .anyviewer_team_id = build_settings::kAnyViewerTeamID});
}
