// The diagnostic status screen: version, branding, autostart, telemetry agent and whitelist, for
// the technician at the bench. It only reads.
#include "trellax/status.h"

#include "common/unicode.h"
#include "trellax/autostart.h"
#include "trellax/console.h"
#include "trellax/eventlog.h"
#include "trellax/whitelist.h"

namespace trellax {
namespace {

// Left-aligned in `width` characters, counted as code points so that names with non-ASCII
// letters line up; a longer text is kept whole.
std::string PadRight(const std::string& text, size_t width) {
  const size_t length = unicode::CodePointCount(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

}  // namespace

void showDiagnosticStatus(const Context& ctx) {
  const BrandConfig& brand = ctx.brand;
  std::ostream& out = *ctx.out;
  out << "\n"
      << kRuleEquals << "\n"
      << "  💾 TRELLAX SYSTEM STATUS & BENCH DIAGNOSTICS\n"
      << kRuleEquals << "\n"
      << "  Product Version   : " << kProductVersion << "\n"
      << "  Shop Brand        : " << brand.ShopName << "\n"
      << "  Emergency Phone   : " << brand.PhoneNumber << " (" << brand.PhonePrompt << ")\n"
      << "  Support Email     : " << brand.SupportEmail << "\n"
      << "  Shop Website      : " << brand.Website << "\n"
      << "  Start with OS     : " << GetAutostartStatus(ctx) << "\n";

  // The same search as the event hand-off: the agent that an event would start.
  const std::string agent = FindAgent(ctx.layout);
  if (agent.empty()) {
    out << "  Telemetry Engine  : [NONE : Strict Zero-Phone-Home Charter Enforced]\n";
  } else {
    out << "  Telemetry Engine  : [DETECTED : Optional Corvane drop-in at " << agent << "]\n";
  }

  out << kRuleDashes << "\n"
      << "  Whitelisted Remote Access Tools:\n";
  for (const AuthorizedTool& tool : LoadRatWhitelist(ctx.layout).AuthorizedTools) {
    out << "    • " << PadRight(tool.Name, 22) << " (" << tool.BundleID << ") — " << tool.Reason
        << "\n";
  }
  out << kRuleEquals << "\n";
}

}  // namespace trellax
