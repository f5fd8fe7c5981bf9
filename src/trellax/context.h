// What every action of the sentry needs from its surroundings, passed in rather than reached
// for, so that actions run the same in tests as on a Mac.
#pragma once

#include <chrono>
#include <iostream>
#include <string>

#include "build_settings.h"
#include "common/identity.h"
#include "mac/port.h"
#include "trellax/brand.h"
#include "trellax/layout.h"

namespace trellax {

// The daemon's pause after each cycle.
inline constexpr std::chrono::milliseconds kDaemonPause{1500};

struct Context {
  Layout layout;
  BrandConfig brand;  // loaded once at start; every action that shows shop texts reads it here
  std::istream* in = &std::cin;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
  std::string home;  // the customer's home folder (customer.home); empty when unknown
  // Whose home folder, browsers and sessions the actions work on; by default the running user.
  identity::Customer customer;
  // The technician asked for this action (--tech beside it, or from technician mode): the
  // update check then goes over the private channel.
  bool technician = false;
  // The text value given with the chosen flag (the --autostart word); empty from a menu.
  std::string argument;
  std::chrono::milliseconds daemon_pause = kDaemonPause;  // shortened only by the test copy
  // The Team ID AnyViewer's vendor signs with, which remote support requires of what it
  // installs: the build's setting; only the test copy, whose build names none, brings its own.
  std::string anyviewer_team_id = build_settings::kAnyViewerTeamID;
  // Everything asked of the operating system: processes, stopping them, the clock.
  mac::Port* port = &mac::SystemPort();
};

}  // namespace trellax
