/*
 * Runs argument lists through ParseSentryFlags and then ChooseAction, to pin which single action
 * wins when several flags are given. The parser must accept each list without writing to the error
 * stream; the chooser returns null when the main menu should open.
 */
#include "trellax/cli.h"

#include <gtest/gtest.h>

#include <sstream>

namespace trellax {
namespace {

TEST(ChooseAction, FollowsTheFixedPrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::string_view want;  // the flag of the action chosen; empty for the main menu
  };
  // An empty --autostart= selects nothing, so --tech or --update beside it still wins, and
  // --daemon=false counts as not given. After the plain word "status", --version no longer has an
  // effect.
  const Case cases[] = {
      {{"--version", "--daemon"}, "version"},
      {{"--status", "--panic"}, "status"},
      {{"--daemon", "--panic"}, "daemon"},
      {{"--panic", "--rat"}, "panic"},
      {{"--rat", "--autostart", "status"}, "rat"},
      {{"--vororeraro", "--rat"}, "vororeraro"},
      {{"--purge", "--remote"}, "purge"},
      {{"--remote", "--autostart=enable"}, "remote"},
      {{"--autostart", "ENABLE", "--update"}, "autostart"},
      {{"--update"}, "update"},
      {{"--update", "--tech"}, "update"},
      {{"--tech"}, "tech"},
      {{"--autostart="}, ""},
      {{"--autostart=", "--tech"}, "tech"},
      {{"--autostart=", "--update"}, "update"},
      {{"status", "--version"}, ""},
      {{"--daemon=false"}, ""},
      {{"-rat"}, "rat"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    flags::Outcome parsed = ParseSentryFlags(c.args, "trellax", err);
    ASSERT_EQ(parsed.status, flags::Status::kOk) << err.str();
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const Action* chosen = ChooseAction(parsed);
    EXPECT_EQ(chosen == nullptr ? std::string_view() : chosen->flag, c.want) << joined;
    EXPECT_EQ(err.str(), "");
  }
}

}  // namespace
}  // namespace trellax
