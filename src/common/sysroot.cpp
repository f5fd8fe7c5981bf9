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
#else
std::string Path(std::string_view absolute) { return std::string(absolute); }
#endif

}  // namespace sysroot
