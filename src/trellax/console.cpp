#include "trellax/console.h"

namespace trellax {

std::optional<std::string> ReadAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    // getline fails only when it extracted nothing at all.
    return std::nullopt;
  }
  return line;
}

}  // namespace trellax
