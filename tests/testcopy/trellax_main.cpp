// The sentry's test copy: the program itself, with the daemon's pause taken from
// TRELLAX_TEST_DAEMON_PAUSE_MS when a test sets it, so that daemon tests pass many cycles
// quickly, and AnyViewer's Team ID from TRELLAX_TEST_ANYVIEWER_TEAM_ID when a test sets it (also
// empty), so that remote support can be run as a build with and without one. (Its fixed machine
// paths lie below TRELLAX_TEST_ROOT through the test build of sysroot.)
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_settings.h"
#include "trellax/cli.h"

int main(int argc, char** argv) {
  std::chrono::milliseconds pause = trellax::kDaemonPause;
  if (const char* value = std::getenv("TRELLAX_TEST_DAEMON_PAUSE_MS")) {
    const std::string_view text(value);
    long ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (error == std::errc() && end == text.data() + text.size() && ms >= 0) {
      pause = std::chrono::milliseconds(ms);
    }
  }
  std::string team_id = build_settings::kAnyViewerTeamID;
  if (const char* value = std::getenv("TRELLAX_TEST_ANYVIEWER_TEAM_ID")) team_id = value;
  return trellax::SentryMain(argc, argv, pause, team_id);
}
