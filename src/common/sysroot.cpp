#include "common/sysroot.h"

#include <cstdlib>

namespace sysroot {

#ifdef TRELLAX_TEST_ROOT_FROM_ENV
// Test copies only: the end-to-end harness names a private folder that stands in for "/".
static const std::string& TestRoot() {
  static const std::string root = [] {
    const char* value = std::getenv("TRELLAX_TEST_ROOT");
    std::string text = value ? value : "";
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  }();
  return root;
}

std::string Path(std::string_view absolute) { return TestRoot() + std::string(absolute); }

// Test copies only: soak runs shorten the pause to pass many cycles quickly.
std::chrono::milliseconds DaemonPause() {
  const char* value = std::getenv("TRELLAX_TEST_DAEMON_PAUSE_MS");
  if (value != nullptr && *value != '\0') return std::chrono::milliseconds(std::atol(value));
  return std::chrono::milliseconds(1500);
}
#else
std::string Path(std::string_view absolute) { return std::string(absolute); }

std::chrono::milliseconds DaemonPause() { return std::chrono::milliseconds(1500); }
#endif

}  // namespace sysroot
