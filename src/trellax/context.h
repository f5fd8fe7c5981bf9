// What every action of the sentry needs from its surroundings, passed in rather than reached
// for, so that actions run the same in tests as on a Mac.
#pragma once

#include <functional>
#include <iostream>
#include <string>

#include "trellax/layout.h"

namespace trellax {

struct Context {
  Layout layout;
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::string home;  // the user's home folder from HOME; empty when unknown
};

}  // namespace trellax
