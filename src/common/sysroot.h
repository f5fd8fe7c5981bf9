// The machine's fixed facts all pass through here, so that one small unit decides them: where
// the fixed absolute paths (/Users/Shared, /Library, /Applications, ...) really are, and how long
// the daemon pauses between cycles. The production programs use them as written; the test
// copies move the paths below a private test folder and may shorten the pause.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sysroot {

// Where the fixed absolute path `absolute` lives for this build.
std::string Path(std::string_view absolute);

// The pause after each cycle of the sentry daemon: 1.5 seconds.
std::chrono::milliseconds DaemonPause();

}  // namespace sysroot
