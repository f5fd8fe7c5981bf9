// The example files shipped in examples/ are read by the agent's own readers as docs/agent.md says:
// the branding file enables the agent, and the bench ledger gives this Mac's latest ticket.
#include <gtest/gtest.h>

#include <string>

#include "sondrel/brand.h"
#include "sondrel/collector.h"
#include "sondrel/ledger.h"
#include "support/sandbox.h"

namespace sondrel {
namespace {

using testing_support::ReadText;

const std::string kExamples = std::string(TRELLAX_TEST_SOURCE_DIR) + "/examples";

TEST(SondrelExamples, BrandingFileEnablesTheAgent) {
  const std::string path = kExamples + "/sondrel-branding.json";
  const std::string candidates[] = {path};
  const Result<ActiveConfig> loaded = LoadActiveConfigFrom(candidates);
  ASSERT_TRUE(loaded.ok()) << *loaded.error;
  const ActiveConfig& config = loaded.value;
  EXPECT_EQ(config.SourcePath, path);
  EXPECT_EQ(config.Branding.CompanyName, "Fixit Corner");
  EXPECT_TRUE(config.Telemetry.Enabled);
  EXPECT_EQ(config.Telemetry.TokenId, "FIXIT-0042");
  EXPECT_EQ(config.Telemetry.EndpointUrl, "https://fleet.fixit.example/api/diagnostics");
  EXPECT_EQ(config.Branding.TicketUploadUrl, "https://dashboard.fixit.example/api/bench-tickets");
  EXPECT_EQ(config.Branding.TicketApiKey, "");  // no secret in the repository
  EXPECT_EQ(config.Telemetry.LanBenchPort, kDefaultLanBenchPort);
}

TEST(SondrelExamples, BenchLedgerGivesThisMacsLatestTicket) {
  const std::string ledger = kExamples + "/master_bench_ledger.csv";
  ASSERT_FALSE(ReadText(ledger).empty());
  ActiveConfig config;
  config.AllowCustPII = true;
  struct Case {
    std::string serial;
    std::string ticket, technician, actions, customer;
  };
  const Case cases[] = {
      // Two tickets for this Mac: the later row counts.
      {"c02xk0abjgh5", "FC-1063", "Sam Okafor", "Battery replacement", "Dana Whitfield"},
      // A walk-in keeps the customer members empty.
      {"FVFGH1234Q6L", "FC-1057", "Lee Park", "Malware scan; FileVault check", ""},
      {"UNKNOWN", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    TelemetryPayload payload;
    payload.Serial = c.serial;
    enrichFromBenchLedger(payload, config, ledger);
    EXPECT_EQ(payload.TicketId, c.ticket);
    EXPECT_EQ(payload.Technician, c.technician);
    EXPECT_EQ(payload.BenchActions, c.actions);
    EXPECT_EQ(payload.Customer, c.customer);
    EXPECT_EQ(payload.CustomerName, c.customer);
  }
}

}  // namespace
}  // namespace sondrel
