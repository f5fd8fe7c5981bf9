// The agent's report and ticket upload through the real program, against a real HTTP(S) server
// on loopback: what each answer leaves in the status file, the time limits, TLS trust, many
// agents finishing at once, and the ticket mode's lines and exit statuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "support/http_server.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpAnswer;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::RecordedRequest;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::TestHttpServer;
using testing_support::TlsFiles;
using testing_support::UnusedLocalPort;
using testing_support::WriteText;
using Clock = std::chrono::steady_clock;

// Stand-ins that answer nothing, so the machine's own tools are never reached.
const std::vector<std::string> kMacTools = {"sysctl", "sw_vers", "ioreg", "fdesetup", "tmutil"};
const char* const kBrandingFile = "/Library/Application Support/Corvane/branding.json";
const char* const kStatusFile = "/Library/Application Support/Corvane/fleet_telemetry_status.json";
const char* const kOkText = "OK (Strictly 1-Way Diagnostic Report; WAN Directives Ignored)";
const char* const kSyncedLine =
    "[Corvane] Synced bench ticket records to shop dashboard (1-way).\n";
const char* const kNotice = "Corvane bench ticket sync notice: ";
const std::vector<std::string> kStatusKeys = {
    "LastAttemptUtc", "LastAttemptLocal", "TriggerEvent", "EndpointUrl",
    "Direction",      "Success",          "StatusCode",   "Status"};

struct Shop {
  std::string endpoint{};
  std::string api_key{};
  std::string upload_url{};
};

// A nested branding file in the machine's first fixed place.
void Brand(const Sandbox& box, const Shop& shop) {
  nlohmann::json branding = {
      {"CompanyName", "Brixholm"},
      {"FleetTelemetry",
       {{"Enabled", true}, {"TokenId", "BRX-7"}, {"EndpointUrl", shop.endpoint}}}};
  if (!shop.api_key.empty()) branding["TicketApiKey"] = shop.api_key;
  if (!shop.upload_url.empty()) branding["TicketUploadUrl"] = shop.upload_url;
  WriteText(box.Sys(kBrandingFile), nlohmann::json{{"SupportBranding", branding}}.dump());
}

std::string ClosedEndpoint(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(UnusedLocalPort()) + path;
}

std::string TimeText(std::time_t when, int offset, const char* format) {
  const std::time_t shifted = when + offset;
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[32];
  // A text that does not fit leaves the buffer undefined: take only what was written.
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

// The status file parsed in file order, after checking its layout, its fixed member and that
// its times name one second between `before` and `after` (local time `offset` seconds east).
nlohmann::ordered_json StatusOf(const Sandbox& box, std::time_t before, std::time_t after,
                                int offset = 0) {
  const std::string text = ReadText(box.Sys(kStatusFile));
  auto status = nlohmann::ordered_json::parse(text, nullptr, false);
  if (status.is_discarded() || !status.is_object()) {
    ADD_FAILURE() << "status file is not a JSON object:\n" << text;
    return nlohmann::ordered_json::object();
  }
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, kStatusKeys);
  // Two blanks per level, one member per line, no final line break: the library's own layout
  // for texts without < > & (which it would not escape).
  if (text.find("\\u00") == std::string::npos) {
    EXPECT_EQ(text, status.dump(2));
  }
  EXPECT_EQ(status.value("Direction", ""), "ONE_WAY_OUTBOUND_ONLY");
  bool within = false;
  for (std::time_t t = before; t <= after; ++t) {
    within = within ||
             (status.value("LastAttemptUtc", "") == TimeText(t, 0, "%Y-%m-%dT%H:%M:%SZ") &&
              status.value("LastAttemptLocal", "") == TimeText(t, offset, "%Y-%m-%d %H:%M:%S"));
  }
  EXPECT_TRUE(within) << text;
  return status;
}

struct Ended {
  int exit_code = -1;
  Clock::duration took{};
};

// Waits for programs started together (at `start`), at most `limit`; whatever still runs then
// is killed and counts as failed.
std::vector<Ended> WaitForAll(const std::vector<pid_t>& pids, Clock::time_point start,
                              Clock::duration limit) {
  std::vector<Ended> ended(pids.size());
  std::vector<bool> done(pids.size(), false);
  size_t left = pids.size();
  while (left > 0) {
    for (size_t i = 0; i < pids.size(); ++i) {
      if (done[i]) continue;
      int status = 0;
      pid_t got = waitpid(pids[i], &status, WNOHANG);
      if (got == 0 && Clock::now() - start < limit) continue;
      if (got == 0) {
        kill(pids[i], SIGKILL);
        while (waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
        }
        status = -1;
      }
      ended[i].exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      ended[i].took = Clock::now() - start;
      done[i] = true;
      --left;
    }
    std::this_thread::sleep_for(5ms);
  }
  return ended;
}

// ---- Report mode ----

TEST(SondrelReport, EveryOutcomeIsRecordedAndTheRunEndsQuietlyWithZero) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  const std::string instructions =
      R"({"action":"uninstall","EndpointUrl":"http://127.0.0.1:9/evil","Success":true})";
  server.Route("/ok", {.status = 200, .body = "fine"});
  server.Route("/nobody", {.status = 204});
  server.Route("/created", {.status = 201});
  server.Route("/broken", {.status = 500, .body = instructions});
  server.Route("/forbidden", {.status = 403});
  server.Route("/endless", {.status = 200, .endless = true});
  struct Case {
    std::string endpoint;
    bool success;
    int code;
    std::string status;  // exact, or a part of the client's text when the code is 0
    size_t requests;
  };
  const Case cases[] = {
      {server.url("/ok"), true, 200, kOkText, 1},
      {server.url("/nobody"), true, 204, kOkText, 1},
      {server.url("/created"), true, 201, kOkText, 1},
      {server.url("/broken"), false, 500, "HTTP 500", 1},
      {server.url("/forbidden"), false, 403, "HTTP 403", 1},
      {server.url("/endless"), true, 200, kOkText, 1},
      {ClosedEndpoint("/in"), false, 0, "connection refused", 0},
      {" " + server.url("/ok"), false, 0, "blanks and control characters are not allowed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Sandbox box;
    box.AddFakes(kMacTools);
    box.env()["TZ"] = "IST-5:30";  // local time differs from UTC
    Brand(box, {.endpoint = c.endpoint});
    server.ClearRequests();
    const std::time_t before = std::time(nullptr);
    const RunOutcome run =
        box.Run("sondrel", {"-event", "LocalSentryAlert", "-alert", "RAT_UNINSTALLED: TeamViewer"});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.CallLines().size(), 8u);  // the payload was collected
    EXPECT_EQ(server.Requests().size(), c.requests);
    const auto status = StatusOf(box, before, after, 5 * 3600 + 30 * 60);
    EXPECT_EQ(status.value("TriggerEvent", ""), "LocalSentryAlert");
    EXPECT_EQ(status.value("EndpointUrl", ""), c.endpoint);
    EXPECT_EQ(status.value("Success", !c.success), c.success);
    EXPECT_EQ(status.value("StatusCode", -1), c.code);
    if (c.code != 0) {
      EXPECT_EQ(status.value("Status", ""), c.status);
    } else {
      EXPECT_NE(status.value("Status", "").find(c.status), std::string::npos)
          << status.value("Status", "");
    }
    // Nothing of an answer is used or kept.
    EXPECT_EQ(ReadText(box.Sys(kStatusFile)).find("evil"), std::string::npos);
  }
}

// The status file keeps the endpoint as configured but for its secrets: the password and every
// query value read "xxxxx", in EndpointUrl and in a client's error that quotes the address.
TEST(SondrelReport, TheStatusFileKeepsNoSecretOfTheEndpoint) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/in", {.status = 204});
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string configured = "http://bench:Pa55SECRET@" + host + "/in?token=T0kSECRET&shop=7";
  const std::string shown = "http://bench:xxxxx@" + host + "/in?token=xxxxx&shop=xxxxx";
  struct Case {
    std::string endpoint;
    std::string shown;
    std::string status;
    size_t requests;
  };
  const Case cases[] = {
      {configured, shown, kOkText, 1},
      {" " + configured, " " + shown,
       "invalid address \" " + shown + "\": blanks and control characters are not allowed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Sandbox box;
    box.AddFakes(kMacTools);
    Brand(box, {.endpoint = c.endpoint});
    server.ClearRequests();
    const std::time_t before = std::time(nullptr);
    const RunOutcome run = box.Run("sondrel", {"-event", "LocalSentryAlert"});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out + run.err, "");
    ASSERT_EQ(server.Requests().size(), c.requests);
    if (c.requests == 1) {
      EXPECT_EQ(server.Requests()[0].target, "/in?token=T0kSECRET&shop=7");
    }
    const auto status = StatusOf(box, before, after);
    EXPECT_EQ(status.value("EndpointUrl", ""), c.shown);
    EXPECT_EQ(status.value("Status", ""), c.status);
    EXPECT_EQ(ReadText(box.Sys(kStatusFile)).find("SECRET"), std::string::npos);
  }
}

TEST(SondrelReport, RequestCarriesThePayloadAndTheKeyOnlyWhenConfigured) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/in", {.status = 202});
  const std::string alert = "AUTOSTART_DISABLED: Unregistered LaunchAgent com.ondracor.trellax";
  for (const std::string key : {"", "sk_live_Q7x9EXAMPLE"}) {
    SCOPED_TRACE(key);
    Sandbox box;
    box.AddFakes(kMacTools);
    Brand(box, {.endpoint = server.url("/in"), .api_key = key});
    server.ClearRequests();
    const RunOutcome run = box.Run("sondrel", {"-TriggerEvent", "ManualCheck", "-alert", alert});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(server.Requests().size(), 1u);
    const RecordedRequest got = server.Requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/in");
    std::vector<std::string> ours;
    for (const std::string& name : got.HeaderNames()) {
      for (const char* known : {"Content-Type", "User-Agent", "X-API-Key", "Authorization"}) {
        if (name == known) ours.push_back(name);
      }
    }
    const std::vector<std::string> expected_names =
        key.empty()
            ? std::vector<std::string>{"Content-Type", "User-Agent"}
            : std::vector<std::string>{"Content-Type", "User-Agent", "X-API-Key", "Authorization"};
    EXPECT_EQ(ours, expected_names);
    EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got.Header("User-Agent"), "Corvane-OneWayReporter/1.0 (darwin; sondrel)");
    if (!key.empty()) {
      EXPECT_EQ(got.Header("X-API-Key"), key);
      EXPECT_EQ(got.Header("Authorization"), "Bearer " + key);
    }
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
    // Compact: no blank or line break outside strings, none at the end.
    EXPECT_EQ(got.body.find('\n'), std::string::npos);
    EXPECT_EQ(got.body.find("\": "), std::string::npos);
    EXPECT_EQ(got.body.substr(0, 20), "{\"TokenId\":\"BRX-7\",\"");
    const auto payload = nlohmann::ordered_json::parse(got.body, nullptr, false);
    ASSERT_FALSE(payload.is_discarded()) << got.body;
    EXPECT_EQ(payload.value("TriggerEvent", ""), "ManualCheck");
    EXPECT_EQ(payload.value("LastAlertDetail", ""), alert);
    EXPECT_EQ(payload.value("Brand", ""), "Brixholm");
    EXPECT_EQ(payload.size(), 95u);  // every member but the four empty customer ones
    if (!key.empty()) {
      EXPECT_EQ(got.body.find(key), std::string::npos);
      EXPECT_EQ(ReadText(box.Sys(kStatusFile)).find(key), std::string::npos);
    }
  }
}

// The report's 5-second limit and the upload's 8-second one, side by side so that the whole
// test takes as long as the slowest run: a report to a server answering after 6 seconds gives
// up at 5; the same server serves an upload (limit 8) in time; an upload to a server that never
// answers gives up at 8.
TEST(SondrelReport, SlowServersMeetTheTimeLimits) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/late", {.status = 200, .delay_s = 6});
  server.Route("/silent", {.never_answer = true});
  Sandbox report;
  Brand(report, {.endpoint = server.url("/late")});
  Sandbox late_upload;
  Brand(late_upload, {.endpoint = server.url("/late")});
  Sandbox silent_upload;
  Brand(silent_upload, {.endpoint = server.url("/silent")});
  for (Sandbox* box : {&report, &late_upload, &silent_upload}) box->AddFakes(kMacTools);
  for (const Sandbox* box : {&late_upload, &silent_upload}) WriteText(box->dir() + "/t.json", "[]");

  const std::time_t before = std::time(nullptr);
  const auto start = Clock::now();
  const std::vector<pid_t> pids = {
      report.Start("sondrel", {}, report.dir() + "/out", report.dir() + "/err"),
      late_upload.Start("sondrel", {"-sync-tickets", "t.json"}, late_upload.dir() + "/out",
                        late_upload.dir() + "/err"),
      silent_upload.Start("sondrel", {"-sync-tickets", "t.json"}, silent_upload.dir() + "/out",
                          silent_upload.dir() + "/err"),
  };
  const std::vector<Ended> ended = WaitForAll(pids, start, 20s);
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(ended[0].exit_code, 0);
  EXPECT_GE(ended[0].took, 5s);
  // The limit, plus start and collection on a loaded machine; well short of the 20 s wait, and
  // the status below says the limit, not the server, ended it.
  EXPECT_LT(ended[0].took, 12s);
  EXPECT_EQ(ReadText(report.dir() + "/out") + ReadText(report.dir() + "/err"), "");
  const auto status = StatusOf(report, before, after);
  EXPECT_EQ(status.value("Success", true), false);
  EXPECT_EQ(status.value("StatusCode", -1), 0);
  EXPECT_NE(status.value("Status", "").find("time limit of 5 s for the whole exchange ran out"),
            std::string::npos)
      << status.value("Status", "");

  EXPECT_EQ(ended[1].exit_code, 0);
  EXPECT_GE(ended[1].took, 6s);
  EXPECT_EQ(ReadText(late_upload.dir() + "/out"), kSyncedLine);

  EXPECT_EQ(ended[2].exit_code, 1);
  EXPECT_GE(ended[2].took, 8s);
  EXPECT_LT(ended[2].took, 16s);  // a server that never answers would hold it to the 20 s wait
  const std::string notice = ReadText(silent_upload.dir() + "/err");
  EXPECT_EQ(notice.rfind(kNotice, 0), 0u) << notice;
  EXPECT_NE(notice.find("time limit of 8 s for the whole exchange ran out"), std::string::npos)
      << notice;
  EXPECT_EQ(ReadText(silent_upload.dir() + "/out"), "");
}

TEST(SondrelReport, HttpsTrustComesFromTheSystemOrSslCertFile) {
  Sandbox box;
  box.AddFakes(kMacTools);
  const testing_support::TestCa ca = testing_support::MakeTestCa(box.dir());
  ASSERT_EQ(ca.error, "");
  TestHttpServer server(TlsFiles{ca.server_cert, ca.server_key});
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/in", {.status = 200});
  Brand(box, {.endpoint = server.url("/in")});
  ASSERT_EQ(server.url("/in").rfind("https://", 0), 0u);

  // Our throwaway CA is not among the system's: the certificate fails, nothing is delivered.
  std::time_t before = std::time(nullptr);
  RunOutcome run = box.Run("sondrel", {});
  std::time_t after = std::time(nullptr);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_TRUE(server.Requests().empty());
  auto status = StatusOf(box, before, after);
  EXPECT_EQ(status.value("Success", true), false);
  EXPECT_EQ(status.value("StatusCode", -1), 0);
  EXPECT_NE(status.value("Status", "").find("certificate"), std::string::npos)
      << status.value("Status", "");

  box.env()["SSL_CERT_FILE"] = ca.ca_cert;
  before = std::time(nullptr);
  run = box.Run("sondrel", {});
  after = std::time(nullptr);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(server.Requests().size(), 1u);
  status = StatusOf(box, before, after);
  EXPECT_EQ(status.value("Success", false), true);
  EXPECT_EQ(status.value("StatusCode", -1), 200);
  EXPECT_EQ(status.value("Status", ""), kOkText);
}

// One agent per logged event, all finishing together: while they run, every look at the status
// file finds it whole, and at the end it is one of theirs.
TEST(SondrelReport, TenAgentsFinishingAtOnceLeaveAWholeStatusFile) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/in", {.status = 204, .delay_s = 0.5});
  Sandbox box;
  box.AddFakes(kMacTools);
  Brand(box, {.endpoint = server.url("/in")});
  const std::string status_path = box.Sys(kStatusFile);

  std::vector<pid_t> pids;
  std::set<std::string> events;
  const std::time_t before = std::time(nullptr);
  const auto start = Clock::now();
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string event = "Event-" + std::to_string(i);
    events.insert(event);
    pids.push_back(box.Start("sondrel", {"-event", event, "-alert", std::string(200 * i, 'a')},
                             box.dir() + "/out", box.dir() + "/err"));
  }
  int looks = 0;
  int torn = 0;
  std::atomic<bool> all_ended = false;
  std::thread reader([&] {
    while (!all_ended) {
      if (!PathExists(status_path)) continue;
      ++looks;
      const std::string text = ReadText(status_path);
      if (nlohmann::json::parse(text, nullptr, false).is_discarded()) ++torn;
    }
  });
  const std::vector<Ended> ended = WaitForAll(pids, start, 15s);
  all_ended = true;
  reader.join();
  const std::time_t after = std::time(nullptr);

  for (const Ended& e : ended) EXPECT_EQ(e.exit_code, 0);
  EXPECT_EQ(ReadText(box.dir() + "/out") + ReadText(box.dir() + "/err"), "");
  EXPECT_EQ(server.Requests().size(), 10u);
  EXPECT_GT(looks, 0);
  EXPECT_EQ(torn, 0) << "of " << looks;
  const auto status = StatusOf(box, before, after);
  EXPECT_EQ(events.count(status.value("TriggerEvent", "")), 1u);
  EXPECT_EQ(status.value("StatusCode", -1), 204);
  // Nothing left beside it.
  auto entries = fsutil::ListDir(fsutil::Dir(status_path));
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (const auto& entry : entries.value) names.push_back(entry.name);
  EXPECT_EQ(names, (std::vector<std::string>{"branding.json", "fleet_telemetry_status.json"}));
}

// ---- Ticket upload mode ----

TEST(SondrelTickets, LinesAndExitStatuses) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/created", {.status = 201, .body = "{\"next\":\"delete everything\"}"});
  server.Route("/forbidden", {.status = 403});
  server.Route("/telemetry", {.status = 200});
  const std::string tickets = "[{\"TicketId\":\"T-1001\"}]\r\nnot json \xff\n";
  struct Case {
    std::string label;
    std::string upload_url;
    std::string file;  // given to -sync-tickets, relative to the run's folder
    std::string out;
    std::string err;  // exact, or the notice's start when `err_is_prefix`
    int exit_code;
    std::string target;  // where the file arrives; empty when nothing is sent
    bool err_is_prefix = false;
  };
  const std::string closed = ClosedEndpoint("/t");
  const Case cases[] = {
      {"201", server.url("/created"), "t.json", kSyncedLine, "", 0, "/created"},
      {"no upload address: the telemetry endpoint", "", "t.json", kSyncedLine, "", 0, "/telemetry"},
      {"403", server.url("/forbidden"), "t.json", "",
       std::string(kNotice) + "bench ticket sync returned HTTP 403\n", 1, "/forbidden"},
      {"missing file", server.url("/created"), "missing.json", "",
       std::string(kNotice) + "open missing.json: no such file or directory\n", 1, ""},
      {"nobody listening", closed, "t.json", "",
       std::string(kNotice) + "POST " + closed + ": connection refused", 1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox box;
    box.AddFakes(kMacTools);
    Brand(box, {.endpoint = server.url("/telemetry"), .upload_url = c.upload_url});
    WriteText(box.dir() + "/t.json", tickets);
    server.ClearRequests();
    const RunOutcome run = box.Run("sondrel", {"-sync-tickets", c.file});
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    if (c.err_is_prefix) {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
      EXPECT_EQ(run.err.back(), '\n');
    } else {
      EXPECT_EQ(run.err, c.err);
    }
    const auto requests = server.Requests();
    if (c.target.empty()) {
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].target, c.target);
      EXPECT_EQ(requests[0].body, tickets);
      EXPECT_EQ(requests[0].Header("User-Agent"), "Corvane-TicketSync/1.0 (darwin)");
    }
    EXPECT_TRUE(box.CallLines().empty());  // no payload collected
    EXPECT_FALSE(PathExists(box.Sys(kStatusFile)));
    EXPECT_EQ(ReadText(box.dir() + "/t.json"), tickets);
  }
}

}  // namespace
