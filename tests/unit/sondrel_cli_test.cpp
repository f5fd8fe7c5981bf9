// The agent's options: aliases sharing one value, the parser rules it relies on, the mode choice
// and the usage text.
#include "sondrel/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/sandbox.h"

namespace sondrel {
namespace {

// Runs tables of argument lists through ParseAgentOptions, compares each resulting option, then
// checks the mode that ChooseMode picks from them. A row holds the arguments without the program
// name and the values they should leave behind. Help and faulty arguments have a table of their
// own, which checks the status and the exact text on the error stream. The last test goes through
// RunAgent, whose list does begin with the program name, and ties those outcomes to exit codes: 2
// for a bad option, 0 for help.
struct OptionCase {
  std::vector<std::string> args;
  std::string config;
  std::string event;
  std::string alert;
  std::string tickets;
  bool dump;
  Mode mode;
};

// Aliases write to one value, so the later wins: -event A then -TriggerEvent B gives B. A text
// option takes the next argument whatever it looks like, so -alert -dump-json makes "-dump-json"
// the alert. A boolean takes a value only after "=", so in -dump-json false the flag stays true.
// Parsing ends at the first argument that is no option, which is why now, - and -- each leave a
// following -dump-json unread.
TEST(ParseAgentOptions, ReadsValuesAndChoosesTheMode) {
  // Expected when no event option is given. An explicit -event= replaces it with the empty string.
  const std::string kHeartbeat = "PeriodicHeartbeat";
  const OptionCase cases[] = {
      {{}, "", kHeartbeat, "", "", false, Mode::kReport},
      {{"-event", "LocalSentryAlert", "-alert", "PANIC_DEFUSAL: done"},
       "",
       "LocalSentryAlert",
       "PANIC_DEFUSAL: done",
       "",
       false,
       Mode::kReport},
      {{"-event", "A", "-TriggerEvent", "B"}, "", "B", "", "", false, Mode::kReport},
      {{"-TriggerEvent", "B", "-event", "A"}, "", "A", "", "", false, Mode::kReport},
      {{"-AlertDetail", "x", "--alert=y"}, "", kHeartbeat, "y", "", false, Mode::kReport},
      {{"-config", "c1", "-ConfigPath=c2"}, "c2", kHeartbeat, "", "", false, Mode::kReport},
      {{"--config=/etc/b.json"}, "/etc/b.json", kHeartbeat, "", "", false, Mode::kReport},
      {{"-config", "/etc/b.json"}, "/etc/b.json", kHeartbeat, "", "", false, Mode::kReport},
      {{"-alert", "-dump-json"}, "", kHeartbeat, "-dump-json", "", false, Mode::kReport},
      {{"-alert", "--"}, "", kHeartbeat, "--", "", false, Mode::kReport},
      {{"-event="}, "", "", "", "", false, Mode::kReport},
      {{"now", "-dump-json"}, "", kHeartbeat, "", "", false, Mode::kReport},
      {{"-", "-dump-json"}, "", kHeartbeat, "", "", false, Mode::kReport},
      {{"--", "-dump-json"}, "", kHeartbeat, "", "", false, Mode::kReport},
      {{"-dump-json"}, "", kHeartbeat, "", "", true, Mode::kPrint},
      {{"--dump-json=True"}, "", kHeartbeat, "", "", true, Mode::kPrint},
      {{"-dump-json", "false"}, "", kHeartbeat, "", "", true, Mode::kPrint},
      {{"-dump-json", "-sync-tickets", "t.json"}, "", kHeartbeat, "", "t.json", true, Mode::kPrint},
      {{"-dump-json=false", "-sync-tickets", "t.json"},
       "",
       kHeartbeat,
       "",
       "t.json",
       false,
       Mode::kTicketUpload},
      {{"-dump-json", "-dump-json=0", "-sync-tickets=t"},
       "",
       kHeartbeat,
       "",
       "t",
       false,
       Mode::kTicketUpload},
      {{"-sync-tickets", ""}, "", kHeartbeat, "", "", false, Mode::kReport},
  };
  for (const OptionCase& c : cases) {
    std::ostringstream err;
    const ParsedOptions parsed = ParseAgentOptions(c.args, "sondrel", err);
    std::string label;
    // Brackets keep empty arguments visible: {"-sync-tickets", ""} is labelled [-sync-tickets][].
    for (const auto& arg : c.args) label += "[" + arg + "]";
    // A failed parse ends the whole test here, since the option values would mean little after it.
    ASSERT_EQ(parsed.status, flags::Status::kOk) << label;
    EXPECT_EQ(err.str(), "") << label;
    EXPECT_EQ(parsed.options.config, c.config) << label;
    EXPECT_EQ(parsed.options.event, c.event) << label;
    EXPECT_EQ(parsed.options.alert, c.alert) << label;
    EXPECT_EQ(parsed.options.sync_tickets, c.tickets) << label;
    EXPECT_EQ(parsed.options.dump_json, c.dump) << label;
    // Printing outranks the ticket upload when both are asked for, and an empty ticket path counts
    // as no upload.
    EXPECT_EQ(ChooseMode(parsed.options), c.mode) << label;
  }
}

// The usage text after its first line.
const std::string kUsageBody = testing_support::Golden("sondrel_usage.txt");

TEST(AgentUsage, ListsTheNamesInByteOrder) {
  // The program name appears as given, with its directories.
  EXPECT_EQ(AgentUsage("./bin/sondrel"), std::string("Usage of ./bin/sondrel:\n") + kUsageBody);
}

// Messages name the option with one dash even if two were typed, and names are case-sensitive:
// --Event=x is reported as -Event.
TEST(ParseAgentOptions, HelpAndErrorsReportOnTheErrorStream) {
  struct Case {
    std::vector<std::string> args;
    flags::Status status;
    std::string message;  // the line before the usage text; empty for help
  };
  const Case cases[] = {
      {{"-h"}, flags::Status::kHelp, ""},
      {{"--help"}, flags::Status::kHelp, ""},
      {{"-event", "x", "--h"}, flags::Status::kHelp, ""},
      {{"-verbose"}, flags::Status::kError, "flag provided but not defined: -verbose"},
      {{"--Event=x"}, flags::Status::kError, "flag provided but not defined: -Event"},
      {{"-event"}, flags::Status::kError, "flag needs an argument: -event"},
      {{"-dump-json=yes"},
       flags::Status::kError,
       "invalid boolean value \"yes\" for -dump-json: parse error"},
      {{"---config", "x"}, flags::Status::kError, "bad flag syntax: ---config"},
  };
  for (const Case& c : cases) {
    std::ostringstream err;
    const ParsedOptions parsed = ParseAgentOptions(c.args, "sondrel", err);
    EXPECT_EQ(parsed.status, c.status) << c.args.front();
    // Help has no message, so not even an empty line may precede the usage text.
    const std::string prefix = c.message.empty() ? "" : c.message + "\n";
    EXPECT_EQ(err.str(), prefix + "Usage of sondrel:\n" + kUsageBody) << c.args.front();
  }
}

TEST(RunAgent, OptionErrorsAndHelpEndBeforeAnyWork) {
  std::ostringstream out, err;
  const std::vector<std::string> bad = {"/opt/sondrel", "-x"};
  EXPECT_EQ(RunAgent(bad, out, err), 2);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), std::string("flag provided but not defined: -x\nUsage of /opt/sondrel:\n") +
                           kUsageBody);
  std::ostringstream out2, err2;
  // The -dump-json after -help must have no effect, so standard output stays empty.
  const std::vector<std::string> help = {"/opt/sondrel", "-help", "-dump-json"};
  EXPECT_EQ(RunAgent(help, out2, err2), 0);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(err2.str(), std::string("Usage of /opt/sondrel:\n") + kUsageBody);
}

}  // namespace
}  // namespace sondrel
