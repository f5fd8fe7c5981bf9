// The sentry's test copy: the program itself, with the daemon's pause taken from
// TRELLAX_TEST_DAEMON_PAUSE_MS when a test sets it, so that daemon tests pass many cycles
// quickly, root's rules applied only under TRELLAX_TEST_AS_ROOT, and AnyViewer's Team ID from
// TRELLAX_TEST_ANYVIEWER_TEAM_ID when a test sets it (also empty), so that remote support can be
// run as a build with and without one. (Its fixed machine paths lie below TRELLAX_TEST_ROOT
// through the test build of sysroot.)
#include <unistd.h>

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
  // The tests run as root; the copy behaves as root (sudo and all) only when a test says so.
  const bool root = geteuid() == 0 && std::getenv("TRELLAX_TEST_AS_ROOT") != nullptr;
  std::string team_id = build_settings::kAnyViewerTeamID;
  if (const char* value = std::getenv("TRELLAX_TEST_ANYVIEWER_TEAM_ID")) team_id = value;
  return trellax::SentryMain(argc, argv,
                             {.daemon_pause = pause, .root = root, .anyviewer_team_id = team_id});
}
