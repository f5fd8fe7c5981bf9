// The machine's fixed absolute paths (/Users/Shared, /Library, /Applications, ...) all pass
// through here, so that one small unit decides where they really are. The production programs
// use them as written; the test copies and the in-process tests move them below a private test
// folder.
#pragma once

#include <string>
#include <string_view>

namespace sysroot {

// Where the fixed absolute path `absolute` lives for this build.
std::string Path(std::string_view absolute);

}  // namespace sysroot
