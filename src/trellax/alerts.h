// The scam alerts: a native critical alert, worded with the shop's branding, that says the screen
// behind it is a scam and offers to reclaim the Mac, and the safety check that follows when the
// user declines (scammers on the phone coach their victims to click Cancel).
#pragma once

#include <string>
#include <string_view>

#include "mac/port.h"
#include "trellax/brand.h"

namespace trellax {

// The two alerts, worded with the shop's texts as they are (the port quotes them for the system).
// The first says the screen behind it is a scam, names the shop and offers to reclaim the Mac;
// the second is the safety check shown when the first is declined.
mac::Alert ReassuranceAlert(const BrandConfig& brand);
mac::Alert AntiCoachingAlert(const BrandConfig& brand);

// The fixed parts of the buttons that ask for the panic defusal.
inline constexpr std::string_view kReclaimAnswer = "RECLAIM MY MAC";
inline constexpr std::string_view kDefuseAnswer = "HANG UP & DEFUSE MAC";

// Shows the first alert; when it is declined or fails, the safety check decides. True means the
// user asked for the panic defusal. Blocks until answered.
bool ShowReassuranceDialog(mac::Port& port, const BrandConfig& brand);

// Shows only the safety check; true when the user chose "HANG UP & DEFUSE MAC".
bool ShowAntiCoachingCheck(mac::Port& port, const BrandConfig& brand);

}  // namespace trellax
