// The scam alerts: a native critical alert, worded with the shop's branding, that says the screen
// behind it is a scam and offers to reclaim the Mac, and the safety check that follows when the
// user declines (scammers on the phone coach their victims to click Cancel).
#pragma once

#include <string>
#include <string_view>

#include "trellax/brand.h"

namespace trellax {

// One-line AppleScript templates; each %s takes one escaped text, in order. "\n" here is the
// two characters backslash and n, which AppleScript turns into a line break.
//   %s: AlertTitle, SubHeader, AlertMessage, ShopName, contact line
inline constexpr std::string_view kReassuranceTemplate =
    "display alert \"%s\" message \"%s\\n\\n%s\\n\\nVerified Trusted Local Support: %s\\n%s\" "
    "buttons {\"Cancel / Keep Open\", \"RECLAIM MY MAC (Close Browsers)\"} default button 2 as "
    "critical";
//   %s: PhonePrompt, ShopName, PhoneNumber
inline constexpr std::string_view kAntiCoachingTemplate =
    "display alert \"\u26A0\uFE0F IMPORTANT SAFETY CHECK\" message \"Did someone on the phone "
    "tell you to ignore this warning or click Cancel?\\n\\nSCAMMER WARNING: Scammers on the phone "
    "will claim they are Apple, Microsoft, Amazon, or the Police. They will tell you to ignore "
    "alerts, download remote access software, or buy gift cards.\\n\\nHANG UP THE PHONE "
    "IMMEDIATELY. Your computer is safe. Personal files are untouched.\\n\\nFor verified trusted "
    "local assistance, %s %s at %s.\" buttons {\"Keep Watching\", \"HANG UP & DEFUSE MAC\"} "
    "default button 2 as critical";

// The filled scripts: every brand text escaped for an AppleScript string before it is placed.
std::string ReassuranceScript(const BrandConfig& brand);
std::string AntiCoachingScript(const BrandConfig& brand);

// Shows the first alert; when it is declined or fails, the safety check decides. True means the
// user asked for the panic defusal. Blocks until answered.
bool ShowReassuranceDialog(const BrandConfig& brand);

// Shows only the safety check; true when the user chose "HANG UP & DEFUSE MAC".
bool ShowAntiCoachingCheck(const BrandConfig& brand);

}  // namespace trellax
