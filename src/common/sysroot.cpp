#include "common/sysroot.h"

#include <cstdlib>

namespace sysroot {

#ifdef TRELLAX_TEST_ROOT_FROM_ENV
// Test builds only: the harness names a private folder that stands in for "/", read at each
// call so that no test depends on when it was first asked.
std::string Path(std::string_view absolute) {
  const char* value = std::getenv("TRELLAX_TEST_ROOT");
  std::string root = value ? value : "";
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root + std::string(absolute);
}
#else
std::string Path(std::string_view absolute) { return std::string(absolute); }
#endif

}  // namespace sysroot
