#include "trellax/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trellax {
namespace {

TEST(ChooseAction, FollowsTheFixedPrecedence) {
  struct Case {
    std::vector<std::string> args;
    Action want;
  };
  const Case cases[] = {
      {{"--version", "--daemon"}, Action::kVersion},
      {{"--status", "--panic"}, Action::kStatus},
      {{"--daemon", "--panic"}, Action::kDaemon},
      {{"--panic", "--rat"}, Action::kPanic},
      {{"--rat", "--autostart", "status"}, Action::kRat},
      {{"--vororeraro", "--rat"}, Action::kVororeraro},
      {{"--purge", "--remote"}, Action::kPurge},
      {{"--remote", "--autostart=enable"}, Action::kRemote},
      {{"--autostart", "ENABLE", "--update"}, Action::kAutostart},
      {{"--update"}, Action::kUpdate},
      {{"--update", "--tech"}, Action::kUpdate},
      {{"--tech"}, Action::kTech},
      {{"--autostart="}, Action::kMenu},
      {{"--autostart=", "--tech"}, Action::kTech},
      {{"--autostart=", "--update"}, Action::kUpdate},
      {{"status", "--version"}, Action::kMenu},
      {{"--daemon=false"}, Action::kMenu},
      {{"-rat"}, Action::kRat},
      {{}, Action::kMenu},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    flags::Outcome parsed = ParseSentryFlags(c.args, "trellax", err);
    ASSERT_EQ(parsed.status, flags::Status::kOk) << err.str();
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(ChooseAction(parsed), c.want) << joined;
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace trellax
