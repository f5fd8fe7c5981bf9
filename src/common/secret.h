// Keeping secrets out of texts: error messages, status files and screens that quote what a
// server or a configuration said must never repeat a password or an API key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace secret {

// What a secret becomes in a text.
inline constexpr std::string_view kMask = "xxxxx";

// `text` with every occurrence of each secret replaced by kMask. Empty secrets are ignored; a
// secret that contains another is masked whole.
std::string Mask(std::string text, std::vector<std::string> secrets);

}  // namespace secret
