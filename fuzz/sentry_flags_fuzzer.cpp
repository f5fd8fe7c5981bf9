// The sentry's flag parser (trellax::ParseSentryFlags) on arguments cut from the input at NUL
// bytes:
//   - the status is one of the three, and the same arguments always give the same outcome and
//     the same text on standard error;
//   - kOk: every one of the eleven flags has a value (the ten switches "true" or "false"), nothing
//     is written; kHelp: exactly the usage text; kError: the message line, then the usage text;
//   - status, message, values and the arguments left over agree with a plain reading of the
//     documented rules over the documented flag table.
#include <sstream>

#include "flag_model.h"
#include "fuzz_support.h"
#include "trellax/cli.h"

namespace {

constexpr flag_model::FlagDef kSentryFlags[] = {
    {"daemon", false, "", ""}, {"panic", false, "", ""},   {"vororeraro", false, "", ""},
    {"rat", false, "", ""},    {"purge", false, "", ""},   {"remote", false, "", ""},
    {"tech", false, "", ""},   {"update", false, "", ""},  {"autostart", true, "", ""},
    {"status", false, "", ""}, {"version", false, "", ""},
};

struct Run {
  flags::Outcome outcome;
  std::string err;
};

Run Parse(const std::vector<std::string>& args) {
  std::ostringstream err;
  Run run{trellax::ParseSentryFlags(args, "trellax", err), ""};
  run.err = err.str();
  return run;
}

const std::string& UsageText() {
  static const std::string usage = Parse({"--help"}).err;
  return usage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args = fuzz_support::SplitAtNul(fuzz_support::Text(data, size));
  const Run run = Parse(args);
  const Run again = Parse(args);
  const flags::Outcome& out = run.outcome;

  FUZZ_REQUIRE(out.status == flags::Status::kOk || out.status == flags::Status::kHelp ||
                   out.status == flags::Status::kError,
               "a status outside the three");
  FUZZ_REQUIRE(out.status == again.outcome.status && out.message == again.outcome.message &&
                   out.values == again.outcome.values && out.rest == again.outcome.rest &&
                   run.err == again.err,
               "the same arguments parsed differently");
  FUZZ_REQUIRE(UsageText().starts_with("Usage of trellax:\n"), "the usage text");

  switch (out.status) {
    case flags::Status::kOk:
      FUZZ_REQUIRE(run.err.empty(), "a successful parse wrote to standard error");
      for (const flag_model::FlagDef& def : kSentryFlags) {
        const auto value = out.values.find(def.name);
        FUZZ_REQUIRE(value != out.values.end(), "a flag without a value after kOk");
        if (!def.text) {
          FUZZ_REQUIRE(value->second == "true" || value->second == "false",
                       "a switch that is neither true nor false");
        }
      }
      break;
    case flags::Status::kHelp:
      FUZZ_REQUIRE(run.err == UsageText(), "help printed something else than the usage text");
      break;
    case flags::Status::kError:
      FUZZ_REQUIRE(run.err == out.message + "\n" + UsageText(),
                   "an error printed something else than its line and the usage text");
      break;
  }

  const flag_model::Reading expected = flag_model::Read(kSentryFlags, args);
  FUZZ_REQUIRE(out.status == expected.status, "the status differs from the documented rules");
  if (out.status == flags::Status::kError) {
    FUZZ_REQUIRE(out.message == expected.message, "the message differs from the documented rules");
  }
  if (out.status == flags::Status::kOk) {
    for (const auto& [name, value] : expected.values) {
      FUZZ_REQUIRE(out.Text(name) == value, "a value differs from the documented rules");
    }
    FUZZ_REQUIRE(out.values.size() == expected.values.size(), "values of unknown flags");
    FUZZ_REQUIRE(out.rest == expected.rest, "the arguments left over differ");
  }
  return 0;
}
