// The sentry's hand-off end to end: an event that `trellax` logs starts the installed agent,
// which reports it to the shop's endpoint once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/sandbox.h"

namespace {

using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::RecordedRequest;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::TestHttpServer;
using testing_support::WaitFor;
using testing_support::WriteText;

const char* const kBrandingFile = "/Library/Application Support/Corvane/branding.json";
const char* const kStatusFile = "/Library/Application Support/Corvane/fleet_telemetry_status.json";
const std::string kDisabledLog =
    "AUTOSTART_DISABLED: Unregistered LaunchAgent com.ondracor.trellax.sentry";

TEST(AgentHandoff, ALoggedEventReachesTheShopOnce) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/fleet", {.status = 200});

  Sandbox box;
  // launchctl for the action; the rest for the agent's collection.
  box.AddFakes({"launchctl", "sysctl", "sw_vers", "ioreg", "fdesetup", "tmutil"});
  box.PlaceProgram("sondrel", box.InstallRoot() + "/bin/sondrel");
  WriteText(
      box.Sys(kBrandingFile),
      nlohmann::json{
          {"SupportBranding",
           {{"CompanyName", "Brixholm"},
            {"FleetTelemetry",
             {{"Enabled", true}, {"TokenId", "BRX-7"}, {"EndpointUrl", server.url("/fleet")}}}}}}
          .dump());

  const RunOutcome run = box.Run("trellax", {"--autostart", "disable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Autostart disabled.\n");
  EXPECT_NE(ReadText(box.UserLogsDir() + "/trellax_sentinel.log").find("] " + kDisabledLog),
            std::string::npos);

  // The agent outlives the sentry; it is done once its status file is written.
  ASSERT_TRUE(server.WaitForRequests(1, 20000)) << "no report arrived";
  ASSERT_TRUE(WaitFor([&] { return PathExists(box.Sys(kStatusFile)); }, 10000));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // room for a second report to show up
  const std::vector<RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/fleet");
  const auto payload = nlohmann::json::parse(requests[0].body, nullptr, false);
  ASSERT_FALSE(payload.is_discarded()) << requests[0].body;
  EXPECT_EQ(payload.value("TriggerEvent", ""), "LocalSentryAlert");
  EXPECT_EQ(payload.value("LastAlertDetail", ""), kDisabledLog);
  EXPECT_EQ(payload.value("TokenId", ""), "BRX-7");
  EXPECT_EQ(payload.value("Brand", ""), "Brixholm");

  const auto status = nlohmann::json::parse(ReadText(box.Sys(kStatusFile)), nullptr, false);
  ASSERT_FALSE(status.is_discarded());
  EXPECT_EQ(status.value("Success", false), true);
  EXPECT_EQ(status.value("TriggerEvent", ""), "LocalSentryAlert");
}

}  // namespace

namespace {

// The agent runs with the sentry's rights. Started by a sentry running as root, it must not
// find programs through the caller's search path, which the caller (or anyone who can write
// one of its folders) fills; a user's sentry hands its own path on, as always.
TEST(AgentHandoff, RootHandsTheAgentTheSystemsSearchPath) {
  for (const bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "user");
    Sandbox box;
    box.AddFakes({"osascript", "killall", "dscacheutil", "ps"});
    box.ListRealProcesses({}, "");
    const std::string seen = box.dir() + "/agent-path";
    const std::string agent = box.InstallRoot() + "/bin/sondrel";
    WriteText(agent, "#!/bin/sh\nprintf '%s' \"$PATH\" > '" + seen + "'\n");
    ASSERT_EQ(chmod(agent.c_str(), 0755), 0);
    const std::string callers = box.dir() + "/callers-bin:" + box.env()["PATH"];
    box.env()["PATH"] = callers;
    if (root) box.SudoFrom(0);

    const RunOutcome run = box.Run("trellax", {"--panic"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_TRUE(WaitFor([&] { return PathExists(seen) && !ReadText(seen).empty(); }, 10000));
    EXPECT_EQ(ReadText(seen), root ? "/usr/bin:/bin:/usr/sbin:/sbin" : callers);
  }
}

}  // namespace
