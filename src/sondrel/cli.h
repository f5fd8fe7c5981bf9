// The agent's entry: read the options, resolve the branding, run one mode (print the payload,
// upload a ticket file, or report to the shop), and give the exit status.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "common/flags.h"

namespace sondrel {

// The values of the eight option names (each alias writes its option's value).
struct AgentOptions {
  std::string config;        // -config / -ConfigPath: the branding file searched first
  std::string event;         // -event / -TriggerEvent: the payload's TriggerEvent
  std::string alert;         // -alert / -AlertDetail: the payload's LastAlertDetail
  std::string sync_tickets;  // -sync-tickets: the ticket file to upload
  bool dump_json = false;    // -dump-json: print the payload instead of sending it
};

struct ParsedOptions {
  flags::Status status = flags::Status::kOk;  // kHelp: exit 0; kError: exit 2
  AgentOptions options;
};

// Reads the options from `args` (without the program path); the parser's message and the usage
// text go to `err`.
ParsedOptions ParseAgentOptions(std::span<const std::string> args, std::string_view program,
                                std::ostream& err);

// The usage text for `program` as invoked.
std::string AgentUsage(std::string_view program);

enum class Mode {
  kPrint,         // -dump-json: the payload as indented JSON on standard output
  kTicketUpload,  // -sync-tickets: upload the file, no payload
  kReport,        // otherwise: collect and send one way
};

// Tested strictly in this order: print, ticket upload, report.
Mode ChooseMode(const AgentOptions& options);

// Runs one invocation with `args` (argument zero first) and returns the exit status: 0 in every
// report outcome and when dormant, 1 when a ticket upload or a print's collection fails, 2 on an
// option error.
int RunAgent(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace sondrel
