/*
 * Turns a command line into one run of the agent: RunAgent parses the options, resolves the shop's
 * branding, then hands both to a single mode function whose return value becomes the exit status.
 * Parsing comes before the branding lookup, so help and option errors end the run without
 * searching for a file. Printing and reporting build their payload through the same Collect call
 * and differ in where it goes, while a ticket upload collects nothing.
 */
#include "sondrel/cli.h"

#include "sondrel/brand.h"
#include "sondrel/collector.h"
#include "sondrel/reporter.h"

namespace sondrel {
namespace {

using flags::Flag;
using flags::Kind;

// In the order the options are defined; each alias shares its option's value.
constexpr Flag kFlags[] = {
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

// The usage text lists the names in byte order (the capitalised aliases first).
constexpr auto kUsageOrder = flags::ByteOrder(kFlags);

// Parsing and the usage text both work from this one table, so an option added to kFlags reaches
// both.
constexpr flags::Table kTable{kFlags, kUsageOrder};
static_assert(flags::WellFormed(kTable));

// Collection finishes before anything is written, so a failure leaves `out` empty and only `err`
// gets a message.
int PrintPayload(const ActiveConfig& config, const AgentOptions& options, std::ostream& out,
                 std::ostream& err) {
  Result<TelemetryPayload> payload = Collect(config, options.event, options.alert);
  if (!payload.ok()) {
    err << "Error collecting diagnostics: " << *payload.error << "\n";
    return 1;
  }
  out << PayloadJson(payload.value, json::Layout::kIndented) << "\n";
  return 0;
}

int UploadTickets(const ActiveConfig& config, const AgentOptions& options, std::ostream& out,
                  std::ostream& err) {
  // An Error tests true when it holds a failure, so the success line is reached only after the
  // upload returned without one.
  if (Error error = SyncBenchTicketsFile(config, options.sync_tickets)) {
    err << "Corvane bench ticket sync notice: " << *error << "\n";
    return 1;
  }
  out << "[Corvane] Synced bench ticket records to shop dashboard (1-way).\n";
  return 0;
}

// Whatever happens is recorded by the report itself; the run stays silent and succeeds.
int Report(const ActiveConfig& config, const AgentOptions& options) {
  Result<TelemetryPayload> payload = Collect(config, options.event, options.alert);
  if (!payload.ok()) return 0;
  IgnoreError(SendOneWayDiagnostic(config, payload.value),
              "the report records its own outcome in the status file");
  return 0;
}

}  // namespace

ParsedOptions ParseAgentOptions(std::span<const std::string> args, std::string_view program,
                                std::ostream& err) {
  const flags::Outcome outcome = flags::Parse(kTable, args, program, err);
  ParsedOptions parsed;
  parsed.status = outcome.status;
  // Lookups use the main names only: an alias such as -ConfigPath shares the value of "config" and
  // needs no lookup of its own.
  parsed.options.config = outcome.Text("config");
  parsed.options.event = outcome.Text("event");
  parsed.options.alert = outcome.Text("alert");
  parsed.options.sync_tickets = outcome.Text("sync-tickets");
  parsed.options.dump_json = outcome.Bool("dump-json");
  return parsed;
}

std::string AgentUsage(std::string_view program) { return flags::Usage(kTable, program); }

// With both -dump-json and -sync-tickets given, the print wins and no ticket is uploaded. An empty
// ticket path counts as not given and falls through to a report.
Mode ChooseMode(const AgentOptions& options) {
  if (options.dump_json) return Mode::kPrint;
  if (!options.sync_tickets.empty()) return Mode::kTicketUpload;
  return Mode::kReport;
}

int RunAgent(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  // An empty argument list gets a fallback name and is passed on unchanged, because subspan(1) on
  // an empty span is undefined.
  const std::string program = args.empty() ? "sondrel" : args.front();
  const auto rest = args.empty() ? args : args.subspan(1);
  const ParsedOptions parsed = ParseAgentOptions(rest, program, err);
  if (parsed.status == flags::Status::kHelp) return 0;
  if (parsed.status == flags::Status::kError) return 2;
  const AgentOptions& options = parsed.options;

  Result<ActiveConfig> loaded = LoadActiveConfig(options.config);
  if (!loaded.ok()) {
    // Dormant by design: nothing enables us, so nothing is collected, sent or said. Only a
    // local print goes on, with the unbranded configuration.
    if (!options.dump_json) return 0;
    // Replacing the failed result gives the reference below a real value to bind to on this path
    // too.
    loaded = Ok(UnbrandedLocalConfig());
  }
  const ActiveConfig& config = loaded.value;

  switch (ChooseMode(options)) {
    case Mode::kPrint:
      return PrintPayload(config, options, out, err);
    case Mode::kTicketUpload:
      return UploadTickets(config, options, out, err);
    case Mode::kReport:
      return Report(config, options);
  }
  // Each enumerator returns above, so this is reached only for a value outside Mode.
  return 0;
}

}  // namespace sondrel
