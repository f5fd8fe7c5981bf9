// `trellax --update` and `trellax --update --tech` through the real program, against a real
// HTTP(S) server on loopback that the local "version.json" points the check at. The server
// accepts only the build's own update credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "support/http_server.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace {

using testing_support::HttpAnswer;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::TestHttpServer;
using testing_support::WriteText;

// Runs the real trellax with --update in a sandbox and compares its standard output, character for
// character, with text put together from the constants below. A test starts a loopback server,
// writes a version.json under the sandbox's install root to point the check at it, runs the
// program, and then looks at the output and at the requests the server recorded. The local file
// has to be in place before the run. A failed check still exits 0, so the printed text and the
// request count tell the outcomes apart, not the exit code.
const std::string kBanner =
    "\n"
    "  💾 TRELLAX Manifest AutoUpdate Engine\n"
    "  Current Version : 0.1.0-alpha\n"
    "\n";

// Starting from a std::string makes each + below join text, whatever string type the build setting
// has. The endpoint shown is the build's default, even when the local file names another.
const std::string kClosedNotice =
    std::string(
        "  ℹ Public AutoUpdate Channel : [DISABLED]\n"
        "    AutoUpdate is currently unavailable in the public repository while in private "
        "development.\n"
        "    To check for bench upgrades, enter Tech Mode (Option key or --tech) with "
        "authenticated channel:\n"
        "    Endpoint: ") +
    build_settings::kDefaultManifestURL +
    "\n"
    "    Installed version (0.1.0-alpha) is maintained.\n";

// One text covers a refused connection, a late answer and an untrusted certificate, so tests
// expecting it also check the elapsed time or the request count.
const std::string kUnreachable =
    "  ℹ Update endpoint unreachable (offline or isolated bench mode).\n"
    "    Current version 0.1.0-alpha is maintained.\n";

const std::string kLatest = "  ✓ You are running the latest version of TRELLAX (0.1.0-alpha).\n";

// Server and program take their credentials from the same build settings, so they agree however
// the build was configured.
std::pair<std::string, std::string> BuildCredentials() {
  return {build_settings::kUpdateAuthUser, build_settings::kUpdateAuthPassword};
}

// The start of the output once the check goes ahead; callers append the outcome they expect.
std::string Connecting(const std::string& url) {
  return kBanner + "  Connecting to update endpoint: " + url + "\n";
}

// The timeout test calls this twice on one sandbox and relies on the second text replacing the
// first.
void WriteLocal(const Sandbox& box, const std::string& json) {
  WriteText(box.InstallRoot() + "/config/version.json", json);
}

// The URL is pasted in without JSON escaping, so it must hold no quotation mark or backslash.
// Without the flag, a plain --update stops at the closed notice.
std::string OpenChannelTo(const std::string& url) {
  return R"({"manifest_url": ")" + url + R"(", "public_autoupdate_available": true})";
}

// The build's password shows up nowhere: not in the output, not in any file of the machine.
// (A build configured without credentials has nothing to find.)
void ExpectNoPassword(const Sandbox& box, const RunOutcome& run) {
  const std::string password = build_settings::kUpdateAuthPassword;
  // An empty needle is found at position 0 of any text, so without this return each check below
  // would fail.
  if (password.empty()) return;
  EXPECT_EQ(run.out.find(password), std::string::npos);
  EXPECT_EQ(run.err.find(password), std::string::npos);
  // The walk starts at the sandbox's root, not the install root, so a copy left in a log or a
  // settings file elsewhere is found too.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(box.root())) {
    if (!entry.is_regular_file()) continue;
    // Positions are compared, not texts, so a failure prints an offset and the path but not the
    // password.
    EXPECT_EQ(testing_support::ReadText(entry.path().string()).find(password), std::string::npos)
        << entry.path();
  }
}

TEST(UpdateCommand, ClosedChannelNeedsNoServer) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // This answer offers a newer version and asks for no credentials, so a request made by mistake
  // would succeed and change the output.
  server.Default({.body = R"({"version":"0.2.0"})"});
  Sandbox box;

  RunOutcome without_file = box.Run("trellax", {"--update"});
  EXPECT_EQ(without_file.exit_code, 0);
  EXPECT_EQ(without_file.out, kBanner + kClosedNotice);
  EXPECT_EQ(without_file.err, "");

  // A moved address alone does not open the channel, and the notice keeps the default.
  WriteLocal(box, R"({"manifest_url": ")" + server.url("/version.json") + R"("})");
  RunOutcome moved = box.Run("trellax", {"--update"});
  EXPECT_EQ(moved.exit_code, 0);
  EXPECT_EQ(moved.out, kBanner + kClosedNotice);
  EXPECT_TRUE(server.Requests().empty());
  ExpectNoPassword(box, moved);
}

TEST(UpdateCommand, AsksTheServerTheLocalFileNames) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  const std::string url = server.url("/bench/version.json");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string local;
    HttpAnswer answer;
    std::string want;  // after "Connecting ..."
  };
  // The technician case has no open-channel flag, so --tech alone must let the check through. Its
  // local file also claims version 0.2.0, yet 0.1.0-alpha is expected as current: the installed
  // version does not come from that file.
  const Case cases[] = {
      {"open channel, same version",
       {"--update"},
       OpenChannelTo(url),
       {.body = R"({"version":"0.1.0-alpha","download_url":"https://dl.example/t.pkg"})"},
       kLatest},
      {"technician flag, newer version",
       {"--update", "--tech"},
       R"({"manifest_url": ")" + url + R"(", "version": "0.2.0"})",
       {.body = R"({"version":"0.2.0","update_notes":"Faster scans",)"
                R"("download_url":"https://dl.example/t-0.2.0.pkg"})"},
       "  ⚡ New version available: 0.2.0 (Current: 0.1.0-alpha)\n"
       "     Notes: Faster scans\n"
       "     Download URL: https://dl.example/t-0.2.0.pkg\n"},
      {"credentials the server does not know",
       {"--update"},
       OpenChannelTo(url),
       {.body = R"({"version":"0.2.0"})",
        .basic_auth = std::pair<std::string, std::string>{"someone@else.example", "not-it-123456"}},
       "  ✗ Authentication required: Private bench update channel rejected credentials.\n"},
      {"server error",
       {"--update", "--tech"},
       OpenChannelTo(url),
       {.status = 500},
       "  ✗ Update endpoint returned status HTTP 500\n"},
      {"remote open-channel flag as text",
       {"--update"},
       OpenChannelTo(url),
       {.body = R"({"version":"0.2.0","public_autoupdate_available":"yes"})"},
       "  ✗ Invalid update manifest response: public_autoupdate_available: expected a boolean, "
       "found a string\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    WriteLocal(box, c.local);
    HttpAnswer answer = c.answer;
    // The build's credentials are the default. A case that names its own keeps them, which is how
    // the server comes to reject the program's.
    if (!answer.basic_auth) answer.basic_auth = BuildCredentials();
    server.Route("/bench/version.json", answer);
    // The server outlives the cases, so its record is emptied to make the count below belong to
    // this run.
    server.ClearRequests();

    RunOutcome run = box.Run("trellax", c.args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, Connecting(url) + c.want);
    EXPECT_EQ(run.err, "");
    // Exactly one request means no retry after a 401 or a 500, and the credentials went out
    // without waiting for a challenge. The assertion also guards the index below.
    ASSERT_EQ(server.Requests().size(), 1u);
    const testing_support::RecordedRequest got = server.Requests()[0];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/bench/version.json");
    EXPECT_EQ(got.Header("User-Agent"), "TRELLAX-AutoUpdate/0.1.0-alpha");
    EXPECT_TRUE(got.Header("Authorization").has_value());
    ExpectNoPassword(box, run);
  }
}

TEST(UpdateCommand, NoAnswerInTimeOrNobodyListening) {
  TestHttpServer server;
  ASSERT_TRUE(server.started()) << server.error();
  // Apart from the delay the answer is good, so a program that waited for it would print the
  // latest-version line instead.
  server.Route(
      "/version.json",
      {.body = R"({"version":"0.1.0-alpha"})", .delay_s = 9, .basic_auth = BuildCredentials()});
  const std::string nobody =
      "http://127.0.0.1:" + std::to_string(testing_support::UnusedLocalPort()) + "/version.json";

  Sandbox box;
  WriteLocal(box, OpenChannelTo(nobody));
  RunOutcome refused = box.Run("trellax", {"--update"});
  EXPECT_EQ(refused.exit_code, 0);
  EXPECT_EQ(refused.out, Connecting(nobody) + kUnreachable);

  // The limit covers the whole exchange: an answer after 9 seconds is no answer.
  WriteLocal(box, OpenChannelTo(server.url("/version.json")));
  const auto start = std::chrono::steady_clock::now();
  RunOutcome slow = box.Run("trellax", {"--update"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(slow.exit_code, 0);
  EXPECT_EQ(slow.out, Connecting(server.url("/version.json")) + kUnreachable);
  // The run must give up after 7.5 seconds but before the server's answer at 9. Starting the
  // program counts towards the measured time.
  EXPECT_GE(seconds, 7.5);
  EXPECT_LT(seconds, 9.0);
  // The request did arrive, so this was a timeout and not another failed connection.
  EXPECT_EQ(server.Requests().size(), 1u);
  ExpectNoPassword(box, slow);
}

TEST(UpdateCommand, HttpsTrustsTheCaFromSslCertFile) {
  testing_support::TempDir ca_dir;
  const testing_support::TestCa ca = testing_support::MakeTestCa(ca_dir.path());
  ASSERT_EQ(ca.error, "");
  TestHttpServer server(testing_support::TlsFiles{ca.server_cert, ca.server_key});
  ASSERT_TRUE(server.started()) << server.error();
  server.Route("/version.json",
               {.body = R"({"version":"0.1.0-alpha"})", .basic_auth = BuildCredentials()});
  const std::string url = server.url("/version.json");
  // Over plain HTTP the rest of the test would say nothing about certificates.
  ASSERT_EQ(url.rfind("https://", 0), 0u);

  Sandbox box;
  WriteLocal(box, OpenChannelTo(url));
  RunOutcome untrusted = box.Run("trellax", {"--update"});
  EXPECT_EQ(untrusted.out, Connecting(url) + kUnreachable);
  // The handshake fails before any request is sent, so the credentials do not reach a server the
  // program cannot verify.
  EXPECT_TRUE(server.Requests().empty());

  // Nothing but this variable changes between the two runs, so the CA file alone explains the
  // different result.
  box.env()["SSL_CERT_FILE"] = ca.ca_cert;
  RunOutcome trusted = box.Run("trellax", {"--update"});
  EXPECT_EQ(trusted.exit_code, 0);
  EXPECT_EQ(trusted.out, Connecting(url) + kLatest);
  EXPECT_EQ(server.Requests().size(), 1u);
  ExpectNoPassword(box, trusted);
}

}  // namespace
