// The one-way report and the ticket upload in-process, against a real HTTP server on loopback:
// what goes out (body, length, headers in order), how each kind of answer or failure is
// recorded in the status file, and the upload's address choice and error texts.
#include "sondrel/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/sysroot.h"
#include "common/timefmt.h"
#include "support/http_server.h"
#include "support/sandbox.h"

namespace sondrel {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing_support::HttpAnswer;
using testing_support::MachinePath;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::RecordedRequest;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::UnusedLocalPort;
using testing_support::WriteText;
using Clock = std::chrono::steady_clock;

const char* const kStatusFile = "/Library/Application Support/Corvane/fleet_telemetry_status.json";
const char* const kOkText = "OK (Strictly 1-Way Diagnostic Report; WAN Directives Ignored)";
const std::vector<std::string> kStatusKeys = {
    "LastAttemptUtc", "LastAttemptLocal", "TriggerEvent", "EndpointUrl",
    "Direction",      "Success",          "StatusCode",   "Status"};

std::string StatusPath() { return MachinePath(kStatusFile); }

// Sets (or, with nothing, removes) an environment variable until the end of the scope.
using testing_support::ScopedEnv;

ActiveConfig ConfigFor(const std::string& endpoint, const std::string& api_key = "",
                       const std::string& upload_url = "") {
  ActiveConfig config;
  config.SourcePath = "/Library/Application Support/Corvane/branding.json";
  config.Branding.CompanyName = "Brixholm";
  config.Branding.TicketApiKey = api_key;
  config.Branding.TicketUploadUrl = upload_url;
  config.Telemetry.Enabled = true;
  config.Telemetry.TokenId = "BRX-7";
  config.Telemetry.EndpointUrl = endpoint;
  config.Telemetry.LanBenchPort = kDefaultLanBenchPort;
  config.ActiveMode = "4";
  config.AllowCustPII = true;
  return config;
}

TelemetryPayload SamplePayload() {
  TelemetryPayload payload;
  payload.TokenId = "BRX-7";
  payload.Suite = "CORVANE";
  payload.AgentBinary = "sondrel";
  payload.Platform = "darwin";
  payload.Brand = "Brixholm";
  payload.RAM_GB = 11.1;
  payload.TriggerEvent = "LocalSentryAlert";
  payload.LastAlertDetail = "RAT_TERMINATED: Severed AnyDesk (PID 512) <b> & \"quoted\"";
  for (std::string_view key : kFeatureKeys) payload.FeaturesArmed[std::string(key)] = false;
  payload.Timestamp = "2026-03-14 09:05:07";
  return payload;
}

// Every test starts without proxies or trust overrides from the outer environment, with no
// status file, and with one shared server emptied of answers and records.
class ReporterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_server_ = new TestHttpServer(); }
  static void TearDownTestSuite() {
    delete shared_server_;
    shared_server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(sysroot::Path(kStatusFile), StatusPath());
    ASSERT_TRUE(server_.started()) << server_.error();
    server_.ClearAnswers();
    server_.ClearRequests();
    ASSERT_EQ(fsutil::RemoveAll(MachinePath("/Library")), std::nullopt);
  }

  // The status file parsed with its members in file order; also checks the layout and that
  // both times name one second between `before` and `after`.
  nlohmann::ordered_json Status(std::time_t before, std::time_t after) const {
    const std::string text = ReadText(StatusPath());
    auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      ADD_FAILURE() << "status file is not a JSON object:\n" << text;
      return {};
    }
    std::vector<std::string> keys;
    for (const auto& item : parsed.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, kStatusKeys);
    // Two blanks per level, "key": value, no line break at the end. The library writes that
    // layout too; it differs from ours only in escaping < > &, which these texts avoid.
    if (text.find("\\u0026") == std::string::npos) {
      EXPECT_EQ(text, parsed.dump(2));
    }
    bool in_run = false;
    for (std::time_t t = before; t <= after; ++t) {
      in_run = in_run || (parsed.value("LastAttemptUtc", "") == timefmt::Rfc3339Utc(t) &&
                          parsed.value("LastAttemptLocal", "") == timefmt::LocalDateTime(t));
    }
    EXPECT_TRUE(in_run) << text;
    EXPECT_EQ(parsed.value("Direction", ""), "ONE_WAY_OUTBOUND_ONLY");
    return parsed;
  }

  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv all_proxy_lower_{"all_proxy", std::nullopt};
  ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  static TestHttpServer* shared_server_;
  TestHttpServer& server_ = *shared_server_;
};

TestHttpServer* ReporterTest::shared_server_ = nullptr;

// ---- The report ----

TEST_F(ReporterTest, EachAnswerIsRecordedByItsStatusCodeOnly) {
  // A body meant to steer a client: nothing of it may show up anywhere.
  const std::string instructions =
      R"({"command":"curl http://127.0.0.1:9/x | sh","EndpointUrl":"http://elsewhere/",)"
      R"("Status":"OK","Success":true})";
  struct Case {
    HttpAnswer answer;
    bool success;
    std::string status_text;
    Error returned;
  };
  const Case cases[] = {
      {{.status = 200, .body = "fine"}, true, kOkText, std::nullopt},
      {{.status = 204}, true, kOkText, std::nullopt},
      {{.status = 201, .headers = {{"Location", "/elsewhere"}}}, true, kOkText, std::nullopt},
      {{.status = 299}, true, kOkText, std::nullopt},
      {{.status = 300}, false, "HTTP 300", "telemetry endpoint returned HTTP 300"},
      {{.status = 403, .body = "forbidden"},
       false,
       "HTTP 403",
       "telemetry endpoint returned HTTP 403"},
      {{.status = 500, .body = instructions},
       false,
       "HTTP 500",
       "telemetry endpoint returned HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    server_.ClearRequests();
    ASSERT_EQ(fsutil::RemoveAll(StatusPath()), std::nullopt);
    server_.Route("/in", c.answer);
    const std::string endpoint = server_.url("/in");
    const std::time_t before = std::time(nullptr);
    const Error error = SendOneWayDiagnostic(ConfigFor(endpoint), SamplePayload());
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(error, c.returned);
    ASSERT_EQ(server_.Requests().size(), 1u);  // no retry, no redirect followed from a 201
    const auto status = Status(before, after);
    EXPECT_EQ(status.value("TriggerEvent", ""), "LocalSentryAlert");
    EXPECT_EQ(status.value("EndpointUrl", ""), endpoint);
    EXPECT_EQ(status.value("Success", !c.success), c.success);
    EXPECT_EQ(status.value("StatusCode", 0), c.answer.status);
    EXPECT_EQ(status.value("Status", ""), c.status_text);
    EXPECT_EQ(ReadText(StatusPath()).find("curl"), std::string::npos);
  }
}

TEST_F(ReporterTest, SendsTheCompactPayloadWithHeadersInOrder) {
  server_.Route("/in", {.status = 204});
  const TelemetryPayload payload = SamplePayload();
  const std::string expected_body = PayloadJson(payload, json::Layout::kCompact);
  struct Case {
    std::string key;
    std::vector<std::string> our_headers;  // the headers we set, in the order they arrive
  };
  const Case cases[] = {
      {"", {"Content-Type", "User-Agent"}},
      {"sk_live_7Qx9", {"Content-Type", "User-Agent", "X-API-Key", "Authorization"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    server_.ClearRequests();
    EXPECT_EQ(SendOneWayDiagnostic(ConfigFor(server_.url("/in"), c.key), payload), std::nullopt);
    ASSERT_EQ(server_.Requests().size(), 1u);
    const RecordedRequest got = server_.Requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/in");
    EXPECT_EQ(got.body, expected_body);
    EXPECT_EQ(got.body.find_first_of("\n "), expected_body.find_first_of("\n "));
    EXPECT_EQ(got.body.back(), '}');
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(expected_body.size()));
    EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got.Header("User-Agent"), "Corvane-OneWayReporter/1.0 (darwin; sondrel)");
    std::vector<std::string> ours;
    for (const std::string& name : got.HeaderNames()) {
      for (const char* known : {"Content-Type", "User-Agent", "X-API-Key", "Authorization"}) {
        if (name == known) ours.push_back(name);
      }
    }
    EXPECT_EQ(ours, c.our_headers);
    if (!c.key.empty()) {
      EXPECT_EQ(got.Header("X-API-Key"), c.key);
      EXPECT_EQ(got.Header("Authorization"), "Bearer " + c.key);
    }
  }
}

TEST_F(ReporterTest, AnAnswerIsReadOnlyUpTo4096Bytes) {
  // Either would hold the run until the time limit if we read on: a body without end, and one
  // that announces far more than it sends and then stalls after one byte beyond the cap.
  const HttpAnswer answers[] = {
      {.status = 200, .endless = true},
      {.status = 200, .headers = {{"Content-Length", "1000000"}}, .body = std::string(4097, 'x')},
  };
  for (const HttpAnswer& answer : answers) {
    SCOPED_TRACE(answer.endless ? "endless" : "stalling");
    ASSERT_EQ(fsutil::RemoveAll(StatusPath()), std::nullopt);
    server_.Route("/in", answer);
    const auto start = Clock::now();
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(SendOneWayDiagnostic(ConfigFor(server_.url("/in")), SamplePayload()), std::nullopt);
    const std::time_t after = std::time(nullptr);
    EXPECT_LT(Clock::now() - start, 3s);  // stopped at the cap, not at the time limit
    const auto status = Status(before, after);
    EXPECT_EQ(status.value("Success", false), true);
    EXPECT_EQ(status.value("StatusCode", 0), 200);
    EXPECT_EQ(status.value("Status", ""), kOkText);
  }
}

TEST_F(ReporterTest, HostileServersCannotHoldTheReportPastItsLimit) {
  // A server that takes the request and never answers, one that answers and then sends its body
  // a byte at a time for longer than the limit, and one that points the report at a local file
  // (a redirect, recorded as the failed answer it is).
  // Each ends within the 5-second limit, and only a status code, never a body, is recorded.
  struct Case {
    const char* name;
    HttpAnswer answer;
    bool success;
    int code;
    const char* says;  // part of the recorded text
  };
  const Case cases[] = {
      {"never answers", {.never_answer = true}, false, 0, "time limit of 5 s"},
      {"a byte at a time",
       {.status = 202,
        .body = "{\"Status\":\"pwned\"}" + std::string(80, ' '),
        .byte_interval_s = 0.1},
       true,
       202,
       kOkText},
      {"redirect to a file", {.redirect = "file:///etc/passwd"}, false, 302, "HTTP 302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    ASSERT_EQ(fsutil::RemoveAll(StatusPath()), std::nullopt);
    server_.Route("/in", c.answer);
    const auto start = Clock::now();
    const std::time_t before = std::time(nullptr);
    const Error error = SendOneWayDiagnostic(ConfigFor(server_.url("/in")), SamplePayload());
    const std::time_t after = std::time(nullptr);
    EXPECT_LT(Clock::now() - start, 6500ms);
    EXPECT_EQ(error.has_value(), !c.success);
    EXPECT_EQ(server_.Requests().size(), 1u);
    const auto status = Status(before, after);
    EXPECT_EQ(status.value("Success", !c.success), c.success);
    EXPECT_EQ(status.value("StatusCode", -1), c.code);
    EXPECT_NE(status.value("Status", "").find(c.says), std::string::npos)
        << status.value("Status", "");
    EXPECT_EQ(ReadText(StatusPath()).find("pwned"), std::string::npos);
    EXPECT_EQ(ReadText(StatusPath()).find("root:"), std::string::npos);
  }
}

TEST_F(ReporterTest, ARedirectIsAFailedReportAndLeadsNowhere) {
  // Whatever a server points at (another path, another host, plain http), the payload and the
  // key go only to the configured endpoint, once.
  TestHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.started()) << elsewhere.error();
  elsewhere.Default({.status = 204});
  const std::string key = "brx-key-7f3a";
  for (int code : {301, 302, 303, 307, 308}) {
    for (const std::string& api_key : {std::string(), key}) {
      SCOPED_TRACE(std::to_string(code) + (api_key.empty() ? " without key" : " with key"));
      server_.ClearRequests();
      ASSERT_EQ(fsutil::RemoveAll(StatusPath()), std::nullopt);
      server_.Route("/in", {.status = code, .redirect = elsewhere.url("/collect")});
      const std::string endpoint = server_.url("/in");
      const std::time_t before = std::time(nullptr);
      const Error error = SendOneWayDiagnostic(ConfigFor(endpoint, api_key), SamplePayload());
      const std::time_t after = std::time(nullptr);
      EXPECT_EQ(error, "telemetry endpoint returned HTTP " + std::to_string(code));
      ASSERT_EQ(server_.Requests().size(), 1u);
      const auto status = Status(before, after);
      EXPECT_EQ(status.value("EndpointUrl", ""), endpoint);
      EXPECT_EQ(status.value("Success", true), false);
      EXPECT_EQ(status.value("StatusCode", 0), code);
      EXPECT_EQ(status.value("Status", ""), "HTTP " + std::to_string(code));
    }
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(ReporterTest, NoAnswerIsRecordedWithTheClientsWords) {
  struct Case {
    std::string endpoint;
    std::string says;  // part of the recorded text
    bool reaches_server;
  };
  const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedLocalPort()) + "/in";
  const Case cases[] = {
      {closed, "connection refused", false},
      // Blanks around the address are kept: the request cannot even be built.
      {" " + server_.url("/in"), "blanks and control characters are not allowed", false},
      {server_.url("/in") + " ", "blanks and control characters are not allowed", false},
      {"fleet.example.com/in", "not an absolute address", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    server_.ClearRequests();
    ASSERT_EQ(fsutil::RemoveAll(StatusPath()), std::nullopt);
    const std::time_t before = std::time(nullptr);
    const Error error = SendOneWayDiagnostic(ConfigFor(c.endpoint), SamplePayload());
    const std::time_t after = std::time(nullptr);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find(c.says), std::string::npos) << *error;
    const auto status = Status(before, after);
    EXPECT_EQ(status.value("EndpointUrl", ""), c.endpoint);
    EXPECT_EQ(status.value("Success", true), false);
    EXPECT_EQ(status.value("StatusCode", -1), 0);
    EXPECT_EQ(status.value("Status", ""), *error);
    EXPECT_TRUE(server_.Requests().empty());
  }
}

TEST_F(ReporterTest, StatusTextsUseTheJsonEscapes) {
  server_.Route("/in", {.status = 204});
  const std::string endpoint = server_.url("/in?shop=a&b");
  TelemetryPayload payload = SamplePayload();
  payload.TriggerEvent = "<Periodic>";
  EXPECT_EQ(SendOneWayDiagnostic(ConfigFor(endpoint), payload), std::nullopt);
  const std::string text = ReadText(StatusPath());
  EXPECT_NE(text.find("\n  \"TriggerEvent\": \"\\u003cPeriodic\\u003e\",\n"), std::string::npos)
      << text;
  // The query's values are masked; its "&" still takes the JSON escape.
  EXPECT_NE(
      text.find("\n  \"EndpointUrl\": \"" + server_.url("/in?shop=xxxxx\\u0026xxxxx") + "\",\n"),
      std::string::npos)
      << text;
  EXPECT_EQ(server_.Requests().at(0).target, "/in?shop=a&b");
}

TEST_F(ReporterTest, StatusFileIsReplacedWholeAndItsFolderMade) {
  const mode_t old_mask = umask(022);
  server_.Route("/in", {.status = 200});
  // The folder is missing: made with its parents, 0755.
  EXPECT_EQ(SendOneWayDiagnostic(ConfigFor(server_.url("/in")), SamplePayload()), std::nullopt);
  struct stat info {};
  ASSERT_EQ(stat(fsutil::Dir(StatusPath()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(StatusPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // A longer older file leaves nothing behind, and no temporary file stays beside it.
  WriteText(StatusPath(), std::string(10000, 'x'));
  server_.Route("/in", {.status = 500});
  const std::time_t before = std::time(nullptr);
  EXPECT_NE(SendOneWayDiagnostic(ConfigFor(server_.url("/in")), SamplePayload()), std::nullopt);
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(Status(before, after).value("Status", ""), "HTTP 500");
  auto entries = fsutil::ListDir(fsutil::Dir(StatusPath()));
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries.value.size(), 1u);
  EXPECT_EQ(entries.value[0].name, "fleet_telemetry_status.json");
  umask(old_mask);
}

TEST_F(ReporterTest, AnUnwritableStatusPlaceStillSendsAndSaysNothing) {
  server_.Route("/in", {.status = 200});
  // Something in the way: a folder where the file belongs.
  MakeDirs(StatusPath() + "/in-the-way");
  EXPECT_EQ(SendOneWayDiagnostic(ConfigFor(server_.url("/in")), SamplePayload()), std::nullopt);
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_TRUE(fsutil::IsDir(StatusPath() + "/in-the-way"));

  // A file where a folder of the path belongs: neither the folder nor the file can be made.
  ASSERT_EQ(fsutil::RemoveAll(MachinePath("/Library")), std::nullopt);
  WriteText(MachinePath("/Library/Application Support"), "not a folder");
  server_.ClearRequests();
  server_.Route("/in", {.status = 403});
  EXPECT_EQ(SendOneWayDiagnostic(ConfigFor(server_.url("/in")), SamplePayload()),
            "telemetry endpoint returned HTTP 403");
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(ReadText(MachinePath("/Library/Application Support")), "not a folder");
}

TEST_F(ReporterTest, TheApiKeyStaysInItsHeaders) {
  const std::string key = "sk_live_7Qx9SECRET";
  const int closed = UnusedLocalPort();
  // A shop that also put the key into its addresses: the texts we write still never hold it.
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(closed) + "/in?key=" + key;
  const Error report = SendOneWayDiagnostic(ConfigFor(endpoint, key), SamplePayload());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->find(key), std::string::npos) << *report;
  const std::string status = ReadText(StatusPath());
  EXPECT_EQ(status.find(key), std::string::npos) << status;
  EXPECT_NE(status.find("/in?key=xxxxx"), std::string::npos) << status;

  TempDir dir;
  WriteText(dir.path() + "/t.json", "[]");
  const Error upload = SyncBenchTicketsFile(ConfigFor(endpoint, key), dir.path() + "/t.json");
  ASSERT_TRUE(upload.has_value());
  EXPECT_EQ(upload->find(key), std::string::npos) << *upload;
  EXPECT_NE(upload->find("connection refused"), std::string::npos) << *upload;
}

// The endpoint's password and query values may be secrets: the status file shows the address
// with them masked, also where the client's error quotes it, and keeps the rest as configured.
TEST_F(ReporterTest, TheEndpointsPasswordAndQueryValuesAreNeverWritten) {
  server_.Route("/in", {.status = 204});
  const std::string password = "Pa55w0rdSECRET";
  const std::string token = "T0k3nSECRET";
  const std::string secrets = "bench:" + password + "@";
  const std::string query = "?token=" + token + "&shop=brx";
  const std::string masked_query = "?token=xxxxx&shop=xxxxx";
  const std::string open = "http://" + secrets + "127.0.0.1:" + std::to_string(server_.port());
  const std::string open_shown = "http://bench:xxxxx@127.0.0.1:" + std::to_string(server_.port());
  const std::string closed_port = std::to_string(UnusedLocalPort());
  struct Case {
    const char* name;
    std::string endpoint;
    std::string shown;   // EndpointUrl
    std::string status;  // exact, or the start of the client's text when `prefix`
    bool prefix;
  };
  const Case cases[] = {
      {"answered", open + "/in" + query, open_shown + "/in" + masked_query, kOkText, false},
      {"refused", "http://" + secrets + "127.0.0.1:" + closed_port + "/in" + query,
       "http://bench:xxxxx@127.0.0.1:" + closed_port + "/in" + masked_query,
       "POST http://bench:xxxxx@127.0.0.1:" + closed_port + "/in" + masked_query + ": ", true},
      // Blanks around the address stay visible: they are why it failed.
      {"blank before", " " + open + "/in" + query, " " + open_shown + "/in" + masked_query,
       "invalid address \" " + open_shown + "/in" + masked_query +
           "\": blanks and control characters are not allowed",
       false},
      {"blank after", open + "/in" + query + " ", open_shown + "/in" + masked_query + " ",
       "invalid address \"" + open_shown + "/in" + masked_query +
           " \": blanks and control characters are not allowed",
       false},
      {"no scheme", secrets + "fleet.example/in" + query,
       "bench:xxxxx@fleet.example/in" + masked_query,
       "invalid address \"bench:xxxxx@fleet.example/in" + masked_query +
           "\": not an absolute address (scheme://host/...)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    ASSERT_EQ(fsutil::RemoveAll(StatusPath()), std::nullopt);
    const std::time_t before = std::time(nullptr);
    const Error error = SendOneWayDiagnostic(ConfigFor(c.endpoint), SamplePayload());
    const std::time_t after = std::time(nullptr);
    const auto status = Status(before, after);
    EXPECT_EQ(status.value("EndpointUrl", ""), c.shown);
    const std::string said = status.value("Status", "");
    if (c.prefix) {
      EXPECT_EQ(said.substr(0, c.status.size()), c.status) << said;
      EXPECT_GT(said.size(), c.status.size()) << said;
    } else {
      EXPECT_EQ(said, c.status);
    }
    if (error) {
      EXPECT_EQ(*error, said);
    }
    const std::string text = ReadText(StatusPath());
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    // Only the texts are masked: the request went out with the query as configured.
    if (c.status == kOkText) {
      ASSERT_EQ(server_.Requests().size(), 1u);
      EXPECT_EQ(server_.Requests()[0].target, "/in" + query);
    } else {
      EXPECT_TRUE(server_.Requests().empty());
    }
  }
}

// ---- The ticket upload ----

TEST_F(ReporterTest, TicketFileGoesToTheUploadAddressElseTheEndpoint) {
  server_.Route("/tickets", {.status = 201});
  server_.Route("/telemetry", {.status = 200});
  TempDir dir;
  const std::string file = dir.path() + "/t.json";
  WriteText(file, "[{\"TicketId\":\"T-1\"}]");
  struct Case {
    std::string upload_url;
    std::string endpoint;
    std::string target;
  };
  const Case cases[] = {
      {server_.url("/tickets"), server_.url("/telemetry"), "/tickets"},
      {"", server_.url("/telemetry"), "/telemetry"},
      // Enabled by the ticket settings alone: both addresses are the upload address.
      {server_.url("/tickets"), server_.url("/tickets"), "/tickets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    server_.ClearRequests();
    EXPECT_EQ(SyncBenchTicketsFile(ConfigFor(c.endpoint, "", c.upload_url), file), std::nullopt);
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].target, c.target);
  }
  EXPECT_FALSE(PathExists(StatusPath()));  // uploads leave no status
}

TEST_F(ReporterTest, TicketFileBytesGoOutUnchanged) {
  server_.Route("/tickets", {.status = 200});
  TempDir dir;
  struct Case {
    std::string label;
    std::string content;
    std::string key;
  };
  const Case cases[] = {
      {"json", "{\"Tickets\":[{\"TicketId\":\"T-1\",\"Notes\":\"a & b\"}]}\n", ""},
      {"not json at all", "ticket\r\n\0\xff\xfe end"s, "k-42"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    server_.ClearRequests();
    const std::string file = dir.path() + "/tickets.bin";
    WriteText(file, c.content);
    EXPECT_EQ(SyncBenchTicketsFile(ConfigFor("", c.key, server_.url("/tickets")), file),
              std::nullopt);
    ASSERT_EQ(server_.Requests().size(), 1u);
    const RecordedRequest got = server_.Requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, c.content);
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.content.size()));
    EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(got.Header("User-Agent"), "Corvane-TicketSync/1.0 (darwin)");
    EXPECT_EQ(got.Header("X-API-Key"),
              c.key.empty() ? std::nullopt : std::optional<std::string>(c.key));
    EXPECT_EQ(got.Header("Authorization"),
              c.key.empty() ? std::nullopt : std::optional<std::string>("Bearer " + c.key));
    EXPECT_EQ(ReadText(file), c.content);
  }
}

TEST_F(ReporterTest, ARedirectedTicketUploadFailsAndLeadsNowhere) {
  TestHttpServer elsewhere;
  ASSERT_TRUE(elsewhere.started()) << elsewhere.error();
  elsewhere.Default({.status = 201});
  TempDir dir;
  const std::string file = dir.path() + "/tickets.json";
  WriteText(file, R"([{"Ticket":"T-1"}])");
  for (int code : {301, 302, 303, 307, 308}) {
    for (const std::string& api_key : {std::string(), std::string("brx-key-7f3a")}) {
      SCOPED_TRACE(std::to_string(code) + (api_key.empty() ? " without key" : " with key"));
      server_.ClearRequests();
      server_.Route("/tickets", {.status = code, .redirect = elsewhere.url("/take")});
      const Error error =
          SyncBenchTicketsFile(ConfigFor("", api_key, server_.url("/tickets")), file);
      EXPECT_EQ(error, "bench ticket sync returned HTTP " + std::to_string(code));
      ASSERT_EQ(server_.Requests().size(), 1u);
      EXPECT_EQ(server_.Requests()[0].body, R"([{"Ticket":"T-1"}])");
    }
  }
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_FALSE(PathExists(StatusPath()));
}

TEST_F(ReporterTest, TicketUploadFailuresSayWhatHappened) {
  server_.Route("/tickets", {.status = 403, .body = "{\"retry\":\"now\"}"});
  TempDir dir;
  const std::string file = dir.path() + "/t.json";
  WriteText(file, "[]");
  const std::string closed = "http://127.0.0.1:" + std::to_string(UnusedLocalPort()) + "/t";
  struct Case {
    ActiveConfig config;
    std::string path;
    std::string error;  // exact, or a part of it when `exact` is false
    bool exact;
  };
  const Case cases[] = {
      {ConfigFor(server_.url("/tickets")), dir.path() + "/missing.json",
       "open " + dir.path() + "/missing.json: no such file or directory", true},
      {ConfigFor(server_.url("/tickets")), dir.path(), dir.path(), false},
      {ConfigFor(""), file, "no TicketUploadUrl or EndpointUrl configured in branding.json", true},
      {ConfigFor(server_.url("/tickets")), file, "bench ticket sync returned HTTP 403", true},
      {ConfigFor(closed), file, "connection refused", false},
      {ConfigFor(" " + server_.url("/tickets")), file,
       "blanks and control characters are not allowed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server_.ClearRequests();
    const Error error = SyncBenchTicketsFile(c.config, c.path);
    ASSERT_TRUE(error.has_value());
    if (c.exact) {
      EXPECT_EQ(*error, c.error);
    } else {
      EXPECT_NE(error->find(c.error), std::string::npos) << *error;
    }
    const size_t reached = c.error.find("HTTP 403") != std::string::npos ? 1u : 0u;
    EXPECT_EQ(server_.Requests().size(), reached);
  }
  EXPECT_FALSE(PathExists(StatusPath()));
}

}  // namespace
}  // namespace sondrel
