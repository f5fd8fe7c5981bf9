// Console conventions shared by the screens and the attended actions: the frame rules and
// reading one answer line.
#pragma once

#include <istream>
#include <optional>
#include <string>

namespace trellax {

inline const std::string kRuleEquals(77, '=');
inline const std::string kRuleDashes(77, '-');

// One answer: everything up to and including the next line break, without the break. A last
// line without a break still counts; nothing at all before the end of input (or a read error)
// gives nothing, so that callers can leave instead of asking again.
std::optional<std::string> ReadAnswer(std::istream& in);

}  // namespace trellax
