/*
 * Drives the flag parser with two complete flag tables, the sentry's and the agent's, and compares
 * what it returns with what it prints. A Program ties a table to its defaults, its usage text and
 * the path it is started by, and ParseWith runs one argument list through it while catching the
 * error stream. Accepted and refused arguments are rows of data, checked in loops against the
 * defaults plus the listed changes, or against a message plus the usage text. The remaining tests
 * use small tables of their own for help, usage, quoting and table checks. A Table only refers to
 * its arrays, which must outlive it.
 */
#include "common/flags.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace {

using flags::Flag;
using flags::Kind;
using flags::Status;
using flags::Table;

// The sentry's flags in definition order, and the order its usage text lists them in.
constexpr Flag kSentryFlags[] = {
    {"daemon", Kind::kBool, "", "Run in background daemon sentry mode", ""},
    {"panic", Kind::kBool, "", "Emergency panic defusal (mute audio, kill browsers, reset states)",
     ""},
    {"vororeraro", Kind::kBool, "", "Scan and defuse active browser lockups", ""},
    {"rat", Kind::kBool, "", "Scan running remote access tools", ""},
    {"purge", Kind::kBool, "", "Run deep forensic purge & incident report", ""},
    {"remote", Kind::kBool, "", "Launch AnyViewer remote support helper", ""},
    {"tech", Kind::kBool, "", "Open technician bench mode", ""},
    {"update", Kind::kBool, "", "Check for updates", ""},
    {"autostart", Kind::kText, "", "Manage autostart [status|enable|disable]", ""},
    {"status", Kind::kBool, "", "Display system diagnostics & status", ""},
    {"version", Kind::kBool, "", "Print TRELLAX version", ""},
};
// Written by hand because it is not byte order: "vororeraro" stands between "remote" and "status",
// where ByteOrder would put it last, after "version". A new flag has to be added here as well as
// in kSentryFlags, or the table is no longer well formed.
constexpr std::string_view kSentryOrder[] = {"autostart", "daemon", "panic",      "purge",
                                             "rat",       "remote", "vororeraro", "status",
                                             "tech",      "update", "version"};
constexpr Table kSentry{kSentryFlags, kSentryOrder};
// Checked by the compiler, so a duplicate name or an incomplete order stops the build before a
// test can run.
static_assert(flags::WellFormed(kSentry));

// The agent's options with their aliases; its usage lists them in byte order.
constexpr Flag kAgentFlags[] = {
    {"config", Kind::kText, "", "Optional path to branding.json or config.json", ""},
    {"ConfigPath", Kind::kText, "", "Alias for -config (PENDRAKE compatibility)", "config"},
    {"event", Kind::kText, "PeriodicHeartbeat", "Telemetry trigger event name", ""},
    {"TriggerEvent", Kind::kText, "PeriodicHeartbeat", "Alias for -event (PENDRAKE compatibility)",
     "event"},
    {"alert", Kind::kText, "", "Optional alert detail string", ""},
    {"AlertDetail", Kind::kText, "", "Alias for -alert (PENDRAKE compatibility)", "alert"},
    {"sync-tickets", Kind::kText, "",
     "Path to local bench ticket JSON file to upload 1-way to Tollisk", ""},
    {"dump-json", Kind::kBool, "",
     "Print local diagnostic JSON to stdout without network transmission", ""},
};
// Byte order puts capitals before small letters ('A' is 0x41, 'a' is 0x61), so the three
// capitalised aliases come first. The result needs a name of its own because kAgent refers to it;
// a temporary would be gone once the table was built.
constexpr auto kAgentOrder = flags::ByteOrder(kAgentFlags);
// The expected array spells out its length, so adding an option means updating both the 8 and the
// list.
static_assert(kAgentOrder == std::array<std::string_view, 8>{"AlertDetail", "ConfigPath",
                                                             "TriggerEvent", "alert", "config",
                                                             "dump-json", "event", "sync-tickets"});
constexpr Table kAgent{kAgentFlags, kAgentOrder};
static_assert(flags::WellFormed(kAgent));

// The golden file holds only the lines below the heading, because the heading repeats the path the
// program was started by and so varies between runs.
const std::string kSentryUsage =
    "Usage of ./trellax:\n" + testing_support::Golden("trellax_usage.txt");

const std::string kAgentUsage =
    "Usage of /opt/shop/bin/sondrel:\n" + testing_support::Golden("sondrel_usage.txt");

using Values = std::map<std::string, std::string, std::less<>>;

// The parser returns values as text, so a boolean that was not given is "false" and not an empty
// string. The tests compare whole maps, so a flag added to kSentryFlags needs an entry here too.
const Values kSentryDefaults = {
    {"autostart", ""},   {"daemon", "false"},  {"panic", "false"},      {"purge", "false"},
    {"rat", "false"},    {"remote", "false"},  {"status", "false"},     {"tech", "false"},
    {"update", "false"}, {"version", "false"}, {"vororeraro", "false"},
};

// An alias has an entry of its own beside its option, with the same default.
const Values kAgentDefaults = {
    {"config", ""},
    {"ConfigPath", ""},
    {"event", "PeriodicHeartbeat"},
    {"TriggerEvent", "PeriodicHeartbeat"},
    {"alert", ""},
    {"AlertDetail", ""},
    {"sync-tickets", ""},
    {"dump-json", "false"},
};

// Holds pointers to the constants above, so a Program is cheap to refer to from the case tables
// and must not outlive them.
struct Program {
  const Table* table;
  const Values* defaults;
  const std::string* usage;
  // Given to Parse as the program name and expected back in the "Usage of" heading, so it must
  // match the path written into the usage constant.
  std::string_view path;
};
// Only addresses are taken here, so it does not matter whether the maps and strings have been
// filled by the time this is initialised.
const Program kTrellax{&kSentry, &kSentryDefaults, &kSentryUsage, "./trellax"};
const Program kSondrel{&kAgent, &kAgentDefaults, &kAgentUsage, "/opt/shop/bin/sondrel"};

struct Parsed {
  flags::Outcome outcome;
  std::string err;
};

// Each call has a fresh stream, so err holds the output of this one parse. The text is taken after
// Parse has returned, when the output is complete.
Parsed ParseWith(const Program& program, const std::vector<std::string>& args) {
  std::ostringstream err;
  flags::Outcome outcome = flags::Parse(*program.table, args, program.path, err);
  return {std::move(outcome), err.str()};
}

// ---- Arguments that parse ----

struct OkCase {
  std::string label;
  const Program* program;
  std::vector<std::string> args;
  Values changed;  // the values that differ from the defaults; every other one must not move
  // What the parser leaves unread, from the argument that stopped it onwards. A "--" that ends the
  // flags is dropped from it, while a lone "-" or an empty argument is kept as its first element.
  std::vector<std::string> rest;
};

// An empty `changed` does not mean that nothing was given: "--daemon=false" sets the flag to its
// default. In "empty text after equals", autostart goes to "enable" and back to "", so only update
// differs. A text flag takes the next argument whatever it looks like: in {"--autostart", "--",
// "--rat"} the "--" is the value and --rat is still parsed. A boolean takes its value only after
// an equals sign, so {"--daemon", "false"} turns it on and leaves "false" in rest. Agent rows list
// both names of a pair, because setting either one moves both.
const std::vector<OkCase> kOkCases = {
    {"no arguments", &kTrellax, {}, {}, {}},
    {"one dash", &kTrellax, {"-rat"}, {{"rat", "true"}}, {}},
    {"two dashes", &kTrellax, {"--rat"}, {{"rat", "true"}}, {}},
    {"several booleans",
     &kTrellax,
     {"--version", "--daemon"},
     {{"version", "true"}, {"daemon", "true"}},
     {}},
    {"text as next argument",
     &kTrellax,
     {"--rat", "--autostart", "status"},
     {{"rat", "true"}, {"autostart", "status"}},
     {}},
    {"text after equals", &kTrellax, {"--autostart=enable"}, {{"autostart", "enable"}}, {}},
    {"text kept as written", &kTrellax, {"--autostart", "ENABLE"}, {{"autostart", "ENABLE"}}, {}},
    {"text not trimmed", &kTrellax, {"--autostart", " enable"}, {{"autostart", " enable"}}, {}},
    {"empty text after equals",
     &kTrellax,
     {"--autostart=enable", "--autostart=", "--update"},
     {{"update", "true"}},
     {}},
    {"text after equals keeps later equals",
     &kTrellax,
     {"-autostart=a=b"},
     {{"autostart", "a=b"}},
     {}},
    {"text takes a following flag as its value",
     &kTrellax,
     {"--autostart", "--daemon"},
     {{"autostart", "--daemon"}},
     {}},
    {"text takes a lone double dash as its value",
     &kTrellax,
     {"--autostart", "--", "--rat"},
     {{"autostart", "--"}, {"rat", "true"}},
     {}},
    {"word before flags stops at once",
     &kTrellax,
     {"status", "--version"},
     {},
     {"status", "--version"}},
    {"stops at first non-flag",
     &kTrellax,
     {"--rat", "x", "--panic"},
     {{"rat", "true"}},
     {"x", "--panic"}},
    {"lone dash stops and stays",
     &kTrellax,
     {"--rat", "-", "--panic"},
     {{"rat", "true"}},
     {"-", "--panic"}},
    {"empty argument stops", &kTrellax, {"", "--panic"}, {}, {"", "--panic"}},
    {"double dash ends flags and is dropped",
     &kTrellax,
     {"--rat", "--", "--panic"},
     {{"rat", "true"}},
     {"--panic"}},
    {"double dash at the end", &kTrellax, {"--tech", "--"}, {{"tech", "true"}}, {}},
    {"boolean never takes the next argument",
     &kTrellax,
     {"--daemon", "false"},
     {{"daemon", "true"}},
     {"false"}},
    {"boolean set false", &kTrellax, {"--daemon=false"}, {}, {}},
    {"boolean later occurrence wins (on)",
     &kTrellax,
     {"--daemon=false", "--daemon"},
     {{"daemon", "true"}},
     {}},
    {"boolean later occurrence wins (off)", &kTrellax, {"-daemon", "-daemon=0"}, {}, {}},
    {"text later occurrence wins",
     &kTrellax,
     {"--autostart", "enable", "--autostart=disable"},
     {{"autostart", "disable"}},
     {}},
    {"sentry's hand-off start",
     &kSondrel,
     {"-event", "LocalSentryAlert", "-alert", "RAT found"},
     {{"event", "LocalSentryAlert"},
      {"TriggerEvent", "LocalSentryAlert"},
      {"alert", "RAT found"},
      {"AlertDetail", "RAT found"}},
     {}},
    {"alias given last wins",
     &kSondrel,
     {"-event", "A", "-TriggerEvent", "B"},
     {{"event", "B"}, {"TriggerEvent", "B"}},
     {}},
    {"option given last wins over alias",
     &kSondrel,
     {"-TriggerEvent", "B", "-event", "A"},
     {{"event", "A"}, {"TriggerEvent", "A"}},
     {}},
    {"alias alone",
     &kSondrel,
     {"-ConfigPath", "/tmp/b.json"},
     {{"config", "/tmp/b.json"}, {"ConfigPath", "/tmp/b.json"}},
     {}},
    {"two dashes and equals",
     &kSondrel,
     {"--config=/tmp/b.json"},
     {{"config", "/tmp/b.json"}, {"ConfigPath", "/tmp/b.json"}},
     {}},
    {"value beginning with a dash",
     &kSondrel,
     {"-alert", "-x"},
     {{"alert", "-x"}, {"AlertDetail", "-x"}},
     {}},
    {"empty value as next argument",
     &kSondrel,
     {"-event", ""},
     {{"event", ""}, {"TriggerEvent", ""}},
     {}},
    {"word before options hides them", &kSondrel, {"now", "-dump-json"}, {}, {"now", "-dump-json"}},
    {"switch off then ticket file",
     &kSondrel,
     {"-dump-json=false", "-sync-tickets", "t.json"},
     {{"sync-tickets", "t.json"}},
     {}},
    {"switch and ticket file",
     &kSondrel,
     {"--dump-json", "--sync-tickets=t.json"},
     {{"dump-json", "true"}, {"sync-tickets", "t.json"}},
     {}},
};

TEST(FlagsParse, AcceptedArgumentsGiveTheirValues) {
  for (const OkCase& c : kOkCases) {
    // Puts the row's label into each failure reported below, which would otherwise show only a
    // line shared by all the rows.
    SCOPED_TRACE(c.label);
    const Parsed run = ParseWith(*c.program, c.args);
    EXPECT_EQ(run.outcome.status, Status::kOk);
    EXPECT_EQ(run.outcome.message, "");
    EXPECT_EQ(run.err, "");  // nothing printed when parsing succeeds
    // Starts from a copy of the defaults and overlays the row's changes. For {"-rat"} that gives
    // eleven entries, ten of them untouched. Comparing the whole map also catches a flag that
    // moved without being given, and a name missing from the result or added to it.
    Values expected = *c.program->defaults;
    // A misspelt name in a row would be inserted as a new entry, so the comparison below fails and
    // the mistake shows.
    for (const auto& [name, value] : c.changed) expected[name] = value;
    EXPECT_EQ(run.outcome.values, expected);
    EXPECT_EQ(run.outcome.rest, c.rest);
  }
}

TEST(FlagsParse, BooleanWords) {
  // Six spellings for each value. Other words are refused: the error cases cover "yes", an empty
  // word and " true" with its leading blank.
  const std::vector<std::pair<std::string, bool>> words = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const auto& [word, on] : words) {
    SCOPED_TRACE(word);
    // Start from the opposite value so that a word that is ignored would show.
    const Parsed run = ParseWith(kTrellax, {on ? "--panic=false" : "--panic", "--panic=" + word});
    // Stops the whole test at the first refused word, since the value of a failed parse would say
    // nothing about the word.
    ASSERT_EQ(run.outcome.status, Status::kOk);
    // For "f" the arguments are "--panic" and "--panic=f": the first turns the flag on and the
    // second has to turn it off again.
    EXPECT_EQ(run.outcome.Bool("panic"), on);
  }
}

// Sets the option through its alias and reads it by both names. An option that was not given
// answers with its default.
TEST(FlagsParse, LookupsResolveAliases) {
  const Parsed run = ParseWith(kSondrel, {"-AlertDetail", "x", "-dump-json"});
  ASSERT_EQ(run.outcome.status, Status::kOk);
  EXPECT_EQ(run.outcome.Text("alert"), "x");
  EXPECT_EQ(run.outcome.Text("AlertDetail"), "x");
  EXPECT_EQ(run.outcome.Text("event"), "PeriodicHeartbeat");
  EXPECT_TRUE(run.outcome.Bool("dump-json"));
  // Asking for a text option as a boolean gives false, here with the value "x"; it is not an
  // error.
  EXPECT_FALSE(run.outcome.Bool("alert"));
  // A name outside the table gives an empty text or false and does not fail, so a misspelt name in
  // a caller goes unnoticed.
  EXPECT_EQ(run.outcome.Text("no-such-option"), "");
  EXPECT_FALSE(run.outcome.Bool("no-such-option"));
}

// ---- Arguments that are refused: message line, then the usage text ----

struct ErrorCase {
  std::string label;
  const Program* program;
  std::vector<std::string> args;
  // Without the line break: the parser returns the message bare and adds the break only when
  // printing it.
  std::string message;
};

// Messages name a flag with a single dash however it was typed, and without its value: "--scan=1"
// is reported as -scan. An alias is named as given, not by its option. Syntax faults repeat the
// argument whole, as in "---x". A refused boolean value is shown quoted and escaped, so a line
// break inside it cannot split the message line. The last two rows hold two faults, or a fault and
// a help request, and show that parsing ends at the first one.
const std::vector<ErrorCase> kErrorCases = {
    {"undefined flag", &kTrellax, {"--scan"}, "flag provided but not defined: -scan"},
    {"undefined flag with value",
     &kTrellax,
     {"--rat", "--scan=1"},
     "flag provided but not defined: -scan"},
    {"names are case-sensitive", &kTrellax, {"-Rat"}, "flag provided but not defined: -Rat"},
    {"undefined option", &kSondrel, {"-verbose"}, "flag provided but not defined: -verbose"},
    {"text flag last", &kTrellax, {"--autostart"}, "flag needs an argument: -autostart"},
    {"text flag last after others",
     &kTrellax,
     {"--rat", "-autostart"},
     "flag needs an argument: -autostart"},
    {"option last", &kSondrel, {"-sync-tickets"}, "flag needs an argument: -sync-tickets"},
    {"alias last", &kSondrel, {"--TriggerEvent"}, "flag needs an argument: -TriggerEvent"},
    {"boolean word unknown",
     &kTrellax,
     {"--daemon=yes"},
     "invalid boolean value \"yes\" for -daemon: parse error"},
    {"boolean word empty",
     &kTrellax,
     {"--daemon="},
     "invalid boolean value \"\" for -daemon: parse error"},
    {"boolean word with blank",
     &kSondrel,
     {"-dump-json= true"},
     "invalid boolean value \" true\" for -dump-json: parse error"},
    {"boolean word quoted in message",
     &kTrellax,
     {"-tech=a\"b\\c\n"},
     "invalid boolean value \"a\\\"b\\\\c\\n\" for -tech: parse error"},
    {"three dashes", &kTrellax, {"---x"}, "bad flag syntax: ---x"},
    {"three dashes on a known name", &kTrellax, {"---rat"}, "bad flag syntax: ---rat"},
    {"only dashes", &kTrellax, {"---"}, "bad flag syntax: ---"},
    {"equals first", &kTrellax, {"-=x"}, "bad flag syntax: -=x"},
    {"equals first after two dashes", &kSondrel, {"--=x"}, "bad flag syntax: --=x"},
    {"equals alone", &kSondrel, {"-="}, "bad flag syntax: -="},
    {"first fault wins", &kTrellax, {"--scan", "---x"}, "flag provided but not defined: -scan"},
    {"fault before help", &kTrellax, {"---x", "--help"}, "bad flag syntax: ---x"},
};

TEST(FlagsParse, RefusedArgumentsPrintMessageThenUsage) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.label);
    const Parsed run = ParseWith(*c.program, c.args);
    EXPECT_EQ(run.outcome.status, Status::kError);
    EXPECT_EQ(run.outcome.message, c.message);
    // Compares the entire stream, so a second message, a missing line break or a repeated usage
    // text would fail as well.
    EXPECT_EQ(run.err, c.message + "\n" + *c.program->usage);
  }
}

// ---- Help ----

TEST(FlagsParse, HelpPrintsUsageOnly) {
  // Runs the same requests against both tables, as neither defines "h" or "help" itself.
  for (const Program* program : {&kTrellax, &kSondrel}) {
    // A boolean of the table before the request, and an undefined flag after it that is
    // never reached.
    const std::string known = "--" + std::string(program->table->flags.back().name);
    // The flag taken from the end of each table is --version for the sentry and --dump-json for
    // the agent. It must stay a boolean: a text flag there would take "--help" as its value, and
    // the parser would go on to refuse --scan. The last row shows that a value attached to the
    // help name does not stop it from being a help request.
    const std::vector<std::vector<std::string>> requests = {
        {"-h"}, {"-help"}, {"--h"}, {"--help"}, {known, "--help", "--scan"}, {"-help=1"},
    };
    for (const auto& args : requests) {
      SCOPED_TRACE(args.front() + " " + std::string(program->path));
      const Parsed run = ParseWith(*program, args);
      EXPECT_EQ(run.outcome.status, Status::kHelp);
      EXPECT_EQ(run.outcome.message, "");
      // The usage text stands alone on the stream, with no message line before it as there is for
      // a refused argument.
      EXPECT_EQ(run.err, *program->usage);
    }
  }
}

// A table may define "h" for itself, and then -h merely sets that flag. "help" is judged
// separately: undefined in this table, it still asks for the usage text.
TEST(FlagsParse, HelpNamesThatAreDefinedAreOrdinaryFlags) {
  // Static, because a constexpr Table that refers to these arrays needs their addresses to be
  // constants, which those of ordinary local variables are not.
  static constexpr Flag kFlags[] = {{"h", Kind::kBool, "", "Short help", ""}};
  static constexpr auto kOrder = flags::ByteOrder(kFlags);
  static constexpr Table kTable{kFlags, kOrder};
  std::ostringstream err;
  const std::vector<std::string> short_form = {"-h"};
  const flags::Outcome set = flags::Parse(kTable, short_form, "prog", err);
  EXPECT_EQ(set.status, Status::kOk);
  EXPECT_TRUE(set.Bool("h"));
  // Also proves that the shared stream is still empty, so the text compared at the end comes from
  // the second parse alone.
  EXPECT_EQ(err.str(), "");

  const std::vector<std::string> long_form = {"--help"};
  EXPECT_EQ(flags::Parse(kTable, long_form, "prog", err).status, Status::kHelp);
  // A boolean is listed without a type word and without a default, unlike the text flag in the
  // next usage test, which shows both.
  EXPECT_EQ(err.str(), "Usage of prog:\n  -h\n    \tShort help\n");
}

// ---- Usage text ----

TEST(FlagsUsage, ListsEntriesInTheGivenOrderWithTheInvokedPath) {
  // The two tables cover both kinds of order: one written by hand and one computed by ByteOrder.
  EXPECT_EQ(flags::Usage(kSentry, "./trellax"), kSentryUsage);
  EXPECT_EQ(flags::Usage(kAgent, "/opt/shop/bin/sondrel"), kAgentUsage);
  // An empty path leaves the heading in place with nothing before the colon. The 13 characters are
  // the ten of "Usage of :", the line break and the two blanks that indent the first entry.
  EXPECT_EQ(flags::Usage(kSentry, "").substr(0, 13), "Usage of :\n  ");
}

// The default is printed as a quoted literal: its quotation marks gain backslashes and its tab
// becomes the two characters \t, so it stays on one line. These arrays need not be static, because
// the Table is an ordinary temporary used within the same call.
TEST(FlagsUsage, DefaultIsQuoted) {
  constexpr Flag kFlags[] = {{"name", Kind::kText, "say \"hi\"\t", "A name", ""}};
  constexpr std::string_view kOrder[] = {"name"};
  EXPECT_EQ(flags::Usage(Table{kFlags, kOrder}, "p"),
            "Usage of p:\n  -name string\n    \tA name (default \"say \\\"hi\\\"\\t\")\n");
}

// ---- Quoting of values in messages ----

TEST(FlagsQuote, EscapesLikeTheMessagesShowThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\"\""},
      {"plain text 1-2", "\"plain text 1-2\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // é and € print as such
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji prints as such
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // U+FFFD itself prints
      {"\xf0\x9f\x9b\x9c",
       "\"\xf0\x9f\x9b\x9c\""},  // U+1F6DC, new in Unicode 15.0: the case tables' version
      {"\xf0\x9f\xab\x86", "\"\\U0001fac6\""},                // U+1FAC6, unassigned in 15.0
      {"\xc2\x85", "\"\\u0085\""},                            // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},                            // no-break space
      {"\xc2\xad", "\"\\u00ad\""},                            // soft hyphen (format)
      {"\xe2\x80\x8b", "\"\\u200b\""},                        // zero-width space
      {"\xe2\x80\xa8", "\"\\u2028\""},                        // line separator
      {"\xee\x80\x80", "\"\\ue000\""},                        // private use
      {"\xcd\xb8", "\"\\u0378\""},                            // unassigned
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                // language tag
      {"\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},                // noncharacter
      {"\xff", "\"\\xff\""},                                  // never valid
      {"a\x80z", "\"a\\x80z\""},                              // stray continuation
      {"\xe2\x82", "\"\\xe2\\x82\""},                         // cut short
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                         // overlong
      {"\xe0\x80\xaf", "\"\\xe0\\x80\\xaf\""},                // overlong, three bytes
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                // surrogate
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},       // past U+10FFFF
      {"\xe2\x82\xacx\xff\"", "\"\xe2\x82\xacx\\xff\\\"\""},  // resynchronises
  };
  for (const auto& [text, quoted] : cases) {
    // The trace shows the quoted form because the raw text may hold control characters or invalid
    // bytes that would garble the test log.
    SCOPED_TRACE(quoted);
    EXPECT_EQ(flags::Quote(text), quoted);
  }
}

// ---- Table checks ----

TEST(FlagsTable, MalformedTablesAreRecognised) {
  // Owns its flags and order in vectors. The Table built from them in the loop only refers to
  // them, and the case outlives that call.
  struct Case {
    std::string label;
    std::vector<Flag> flags;
    std::vector<std::string_view> order;
  };
  // Each row breaks the rule its label names. In the name and alias rows the order lists exactly
  // the row's own flag names, so the refusal points at the flag entries and not at the order. In
  // "alias of alias", b is a proper alias of a; c is the offender, because its target b is an
  // alias itself.
  const std::vector<Case> cases = {
      {"empty name", {{"", Kind::kBool, "", "", ""}}, {""}},
      {"leading dash", {{"-a", Kind::kBool, "", "", ""}}, {"-a"}},
      {"equals in name", {{"a=b", Kind::kBool, "", "", ""}}, {"a=b"}},
      {"duplicate name",
       {{"a", Kind::kBool, "", "", ""}, {"a", Kind::kBool, "", "", ""}},
       {"a", "a"}},
      {"boolean with default", {{"a", Kind::kBool, "true", "", ""}}, {"a"}},
      {"alias of unknown", {{"a", Kind::kText, "", "", "b"}}, {"a"}},
      {"alias of itself", {{"a", Kind::kText, "", "", "a"}}, {"a"}},
      {"alias of alias",
       {{"a", Kind::kText, "", "", ""},
        {"b", Kind::kText, "", "", "a"},
        {"c", Kind::kText, "", "", "b"}},
       {"a", "b", "c"}},
      {"alias of other kind",
       {{"a", Kind::kText, "", "", ""}, {"b", Kind::kBool, "", "", "a"}},
       {"a", "b"}},
      {"alias with other default",
       {{"a", Kind::kText, "x", "", ""}, {"b", Kind::kText, "y", "", "a"}},
       {"a", "b"}},
      {"order misses a name",
       {{"a", Kind::kBool, "", "", ""}, {"b", Kind::kBool, "", "", ""}},
       {"a"}},
      {"order repeats a name",
       {{"a", Kind::kBool, "", "", ""}, {"b", Kind::kBool, "", "", ""}},
       {"a", "a"}},
      {"order names a stranger", {{"a", Kind::kBool, "", "", ""}}, {"z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Calls at run time the same function the static_asserts use, since a refused table could not
    // be shown there without breaking the build.
    EXPECT_FALSE(flags::WellFormed(Table{c.flags, c.order}));
  }
  // The counterpart of "alias with other default": here both defaults are "x" and the kinds agree,
  // so the pair must be accepted.
  const std::vector<Flag> alias_pair = {{"a", Kind::kText, "x", "", ""},
                                        {"b", Kind::kText, "x", "", "a"}};
  // Deliberately not the order of definition: the list has to name each flag once, but the
  // sequence is free.
  const std::vector<std::string_view> order = {"b", "a"};
  EXPECT_TRUE(flags::WellFormed(Table{alias_pair, order}));
}

}  // namespace
