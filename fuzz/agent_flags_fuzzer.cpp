// The agent's option parser (sondrel::ParseAgentOptions) on arguments cut from the input at NUL
// bytes:
//   - the status is one of the three, and the same arguments always give the same options and
//     the same text on standard error;
//   - kOk: nothing is written; kHelp: exactly the usage text; kError: one of the four documented
//     message lines, then the usage text;
//   - status and the five option values agree with a plain reading of the documented rules over
//     the documented table, aliases included (whichever of a pair comes last wins).
#include <sstream>

#include "flag_model.h"
#include "fuzz_support.h"
#include "sondrel/cli.h"

namespace {

constexpr flag_model::FlagDef kAgentOptions[] = {
    {"config", true, "", ""},
    {"ConfigPath", true, "config", ""},
    {"event", true, "", "PeriodicHeartbeat"},
    {"TriggerEvent", true, "event", "PeriodicHeartbeat"},
    {"alert", true, "", ""},
    {"AlertDetail", true, "alert", ""},
    {"sync-tickets", true, "", ""},
    {"dump-json", false, "", ""},
};

constexpr std::string_view kMessageStarts[] = {
    "flag provided but not defined: -",
    "flag needs an argument: -",
    "invalid boolean value ",
    "bad flag syntax: ",
};

struct Run {
  sondrel::ParsedOptions parsed;
  std::string err;
};

Run Parse(const std::vector<std::string>& args) {
  std::ostringstream err;
  Run run{sondrel::ParseAgentOptions(args, "sondrel", err), ""};
  run.err = err.str();
  return run;
}

bool SameOptions(const sondrel::AgentOptions& a, const sondrel::AgentOptions& b) {
  return a.config == b.config && a.event == b.event && a.alert == b.alert &&
         a.sync_tickets == b.sync_tickets && a.dump_json == b.dump_json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = fuzz_support::SplitAtNul(fuzz_support::Text(data, size));
  const Run run = Parse(args);
  const Run again = Parse(args);
  const sondrel::ParsedOptions& parsed = run.parsed;
  const std::string usage = sondrel::AgentUsage("sondrel");

  FUZZ_REQUIRE(parsed.status == flags::Status::kOk || parsed.status == flags::Status::kHelp ||
                   parsed.status == flags::Status::kError,
               "a status outside the three");
  FUZZ_REQUIRE(parsed.status == again.parsed.status &&
                   SameOptions(parsed.options, again.parsed.options) && run.err == again.err,
               "the same arguments parsed differently");

  const flag_model::Reading expected = flag_model::Read(kAgentOptions, args);
  FUZZ_REQUIRE(parsed.status == expected.status, "the status differs from the documented rules");
  switch (parsed.status) {
    case flags::Status::kOk: {
      FUZZ_REQUIRE(run.err.empty(), "a successful parse wrote to standard error");
      const sondrel::AgentOptions& o = parsed.options;
      FUZZ_REQUIRE(o.config == expected.values.at("config") &&
                       o.event == expected.values.at("event") &&
                       o.alert == expected.values.at("alert") &&
                       o.sync_tickets == expected.values.at("sync-tickets") &&
                       o.dump_json == (expected.values.at("dump-json") == "true"),
                   "an option value differs from the documented rules");
      break;
    }
    case flags::Status::kHelp:
      FUZZ_REQUIRE(run.err == usage, "help printed something else than the usage text");
      break;
    case flags::Status::kError: {
      FUZZ_REQUIRE(run.err == expected.message + "\n" + usage,
                   "an error printed something else than its line and the usage text");
      bool documented = false;
      for (std::string_view start : kMessageStarts) documented |= run.err.starts_with(start);
      FUZZ_REQUIRE(documented, "an error line that is none of the four documented messages");
      break;
    }
  }
  return 0;
}
