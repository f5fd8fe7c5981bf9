// The update check in-process against a real HTTPS server on loopback (its throwaway CA trusted
// through SSL_CERT_FILE), with a channel of known credentials so that the tests can prove they
// are sent, only over https, and never shown.
#include "trellax/updater.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "support/http_server.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace trellax {
namespace {

using testing_support::HttpAnswer;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::WriteText;

constexpr const char* kUser = "bench@fixit.example";
constexpr const char* kPassword = "Qv7#Lx2!Rm9$Tp";
// base64 of "bench@fixit.example:Qv7#Lx2!Rm9$Tp"
constexpr const char* kAuthToken = "YmVuY2hAZml4aXQuZXhhbXBsZTpRdjcjTHgyIVJtOSRUcA==";

const std::string kBanner =
    "\n"
    "  💾 TRELLAX Manifest AutoUpdate Engine\n"
    "  Current Version : 0.1.0-alpha\n"
    "\n";

std::string ClosedNotice(const std::string& endpoint) {
  return "  ℹ Public AutoUpdate Channel : [DISABLED]\n"
         "    AutoUpdate is currently unavailable in the public repository while in private "
         "development.\n"
         "    To check for bench upgrades, enter Tech Mode (Option key or --tech) with "
         "authenticated channel:\n"
         "    Endpoint: " +
         endpoint +
         "\n"
         "    Installed version (0.1.0-alpha) is maintained.\n";
}

const std::string kUnreachable =
    "  ℹ Update endpoint unreachable (offline or isolated bench mode).\n"
    "    Current version 0.1.0-alpha is maintained.\n";

// Sets (or, with nothing, removes) an environment variable until the end of the scope.
using testing_support::ScopedEnv;

// One installation in a temp folder and one HTTPS server shared by the suite, emptied before
// each test. Proxies from the outer environment would send loopback requests elsewhere.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir_ = new TempDir();
    ca_ = new testing_support::TestCa(testing_support::MakeTestCa(ca_dir_->path()));
    shared_server_ =
        new TestHttpServer(testing_support::TlsFiles{ca_->server_cert, ca_->server_key});
  }
  static void TearDownTestSuite() {
    delete shared_server_;
    shared_server_ = nullptr;
    delete ca_;
    delete ca_dir_;
  }
  void SetUp() override {
    ASSERT_EQ(ca_->error, "");
    ASSERT_TRUE(server_.started()) << server_.error();
    server_.ClearAnswers();
    server_.ClearRequests();
    ctx_.layout = MakeLayout(temp_.path() + "/install", temp_.path() + "/app");
    EnsureDirectories(ctx_.layout);
    ResolveUserFolders(ctx_.layout, geteuid(), "");
    ctx_.out = &out_;
    ctx_.err = &err_;
    channel_ = {server_.url("/version.json"), kUser, kPassword};
  }

  void WriteLocal(const std::string& json) {
    WriteText(ctx_.layout.ConfigDir + "/version.json", json);
  }
  // The manifest route, answered only to the channel's credentials.
  void ServeManifest(HttpAnswer answer) {
    answer.basic_auth = std::pair<std::string, std::string>{kUser, kPassword};
    server_.Route("/version.json", answer);
  }
  std::string Run(bool tech) {
    out_.str("");
    CheckForUpdatesOn(ctx_, tech, channel_);
    return out_.str();
  }
  std::string Connecting(const std::string& url) const {
    return kBanner + "  Connecting to update endpoint: " + url + "\n";
  }

  // Nothing the check prints or leaves on disk carries the credentials.
  void ExpectNoCredentialsAnywhere() {
    for (const std::string& text : {out_.str(), err_.str()}) {
      EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
      EXPECT_EQ(text.find(kUser), std::string::npos) << text;
      EXPECT_EQ(text.find(kAuthToken), std::string::npos) << text;
    }
    EXPECT_FALSE(testing_support::PathExists(ctx_.layout.UserLogsDir + "/trellax_sentinel.log"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string content = ReadText(entry.path().string());
      EXPECT_EQ(content.find(kPassword), std::string::npos) << entry.path();
    }
  }

  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv all_proxy_lower_{"all_proxy", std::nullopt};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  static TempDir* ca_dir_;
  static testing_support::TestCa* ca_;
  ScopedEnv trust_{"SSL_CERT_FILE", ca_->ca_cert};
  static TestHttpServer* shared_server_;
  TestHttpServer& server_ = *shared_server_;
  TempDir temp_;
  std::ostringstream out_;
  std::ostringstream err_;
  Context ctx_;
  UpdateChannel channel_;
};

TestHttpServer* UpdaterTest::shared_server_ = nullptr;
TempDir* UpdaterTest::ca_dir_ = nullptr;
testing_support::TestCa* UpdaterTest::ca_ = nullptr;

TEST_F(UpdaterTest, ClosedChannelShowsTheDefaultEndpointAndMakesNoRequest) {
  struct Case {
    const char* name;
    std::optional<std::string> local;  // version.json, if any
    bool folder = false;               // a folder named version.json instead
  };
  const Case cases[] = {
      {"no local file", std::nullopt},
      {"empty object", "{}"},
      {"channel explicitly closed", R"({"public_autoupdate_available": false})"},
      {"local address does not show",
       R"({"manifest_url": "https://elsewhere.example/version.json"})"},
      {"a string does not open it", R"({"public_autoupdate_available": "true"})"},
      {"malformed file", R"({"public_autoupdate_available": true)"},
      {"a folder in place of the file", std::nullopt, true},
  };
  ServeManifest({.body = R"({"version":"9.0.0"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ctx_.layout.ConfigDir + "/version.json");
    if (c.local) WriteLocal(*c.local);
    if (c.folder) testing_support::MakeDirs(ctx_.layout.ConfigDir + "/version.json");
    EXPECT_EQ(Run(false), kBanner + ClosedNotice(channel_.manifest_url));
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(UpdaterTest, TechFlagOrOpenChannelAsksTheDefaultEndpoint) {
  struct Case {
    const char* name;
    std::optional<std::string> local;
    bool tech;
  };
  const Case cases[] = {
      {"tech flag, no local file", std::nullopt, true},
      {"only the open channel key", R"({"public_autoupdate_available": true})", false},
      {"key in other letter case", R"({"Public_AutoUpdate_Available": true})", false},
      {"tech flag with a closed file", R"({"public_autoupdate_available": false})", true},
      {"keys before a wrongly typed value still apply",
       R"({"public_autoupdate_available": true, "manifest_url": 5})", false},
  };
  ServeManifest({.body = R"({"version":"0.1.0-alpha"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(ctx_.layout.ConfigDir + "/version.json");
    if (c.local) WriteLocal(*c.local);
    server_.ClearRequests();
    EXPECT_EQ(Run(c.tech),
              Connecting(channel_.manifest_url) +
                  "  ✓ You are running the latest version of TRELLAX (0.1.0-alpha).\n");
    ASSERT_EQ(server_.Requests().size(), 1u);
    const testing_support::RecordedRequest got = server_.Requests()[0];
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.target, "/version.json");
    EXPECT_EQ(got.Header("User-Agent"), "TRELLAX-AutoUpdate/0.1.0-alpha");
    EXPECT_EQ(got.Header("Authorization"), std::string("Basic ") + kAuthToken);
    EXPECT_EQ(got.body, "");
  }
  ExpectNoCredentialsAnywhere();
}

// Every answer of the server, with a local file that moves the check to another path of the
// server and names a version of its own (which must not matter).
TEST_F(UpdaterTest, ReportsEachAnswer) {
  const std::string manifest_url = server_.url("/bench/version.json");
  WriteLocal(R"({"manifest_url": ")" + manifest_url +
             R"(", "public_autoupdate_available": true, "version": "7.7.7"})");
  const auto credentials = std::pair<std::string, std::string>{kUser, kPassword};
  const std::string kNew = "  ⚡ New version available: ";
  const std::string kLatest = "  ✓ You are running the latest version of TRELLAX (0.1.0-alpha).\n";
  const std::string kInvalid = "  ✗ Invalid update manifest response: ";
  const std::string kUnreadable = "  ✗ Failed to read update manifest: ";
  const std::string kTooLarge =
      "  ✗ Failed to read update manifest: the manifest is larger than 1048576 bytes\n";
  const std::string kRejected =
      "  ✗ Authentication required: Private bench update channel rejected credentials.\n";
  const std::string version_only = R"({"version":"0.2.0"})";
  std::string exactly_cap = version_only;
  exactly_cap.resize(kMaxManifestBytes, ' ');  // trailing blanks are still valid JSON

  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string want;     // the lines after "Connecting ..."
    bool prefix = false;  // `want` is the start of a single line that carries an error text
  };
  const Case cases[] = {
      {"same version", {.body = R"({"version":"0.1.0-alpha"})"}, kLatest},
      {"same version, other keys ignored",
       {.body = R"({"product":"TRELLAX","version":"0.1.0-alpha","extra":[1,{"a":null}]})"},
       kLatest},
      {"version key in capitals", {.body = R"({"VERSION":"0.1.0-alpha"})"}, kLatest},
      {"newer with notes and address",
       {.body = R"({"version":"0.2.0","update_notes":"Faster scans",)"
                R"("download_url":"https://dl.fixit.example/trellax-0.2.0.pkg"})"},
       kNew + "0.2.0 (Current: 0.1.0-alpha)\n" + "     Notes: Faster scans\n" +
           "     Download URL: https://dl.fixit.example/trellax-0.2.0.pkg\n"},
      {"empty notes are left out",
       {.body = R"({"version":"0.2.0","update_notes":"","download_url":"u"})"},
       kNew + "0.2.0 (Current: 0.1.0-alpha)\n     Download URL: u\n"},
      {"no download address",
       {.body = version_only},
       kNew + "0.2.0 (Current: 0.1.0-alpha)\n     Download URL: \n"},
      {"differs only in letter case",
       {.body = R"({"version":"0.1.0-ALPHA"})"},
       kNew + "0.1.0-ALPHA (Current: 0.1.0-alpha)\n     Download URL: \n"},
      {"differs only by a blank",
       {.body = R"({"version":"0.1.0-alpha "})"},
       kNew + "0.1.0-alpha  (Current: 0.1.0-alpha)\n     Download URL: \n"},
      {"older version",
       {.body = R"({"version":"0.0.9"})"},
       kNew + "0.0.9 (Current: 0.1.0-alpha)\n     Download URL: \n"},
      {"the local file's version",
       {.body = R"({"version":"7.7.7"})"},
       kNew + "7.7.7 (Current: 0.1.0-alpha)\n     Download URL: \n"},
      {"missing version",
       {.body = R"({"product":"TRELLAX","download_url":"u"})"},
       "  ✗ Manifest missing version field.\n"},
      {"empty version", {.body = R"({"version":""})"}, "  ✗ Manifest missing version field.\n"},
      {"null version", {.body = R"({"version":null})"}, "  ✗ Manifest missing version field.\n"},
      {"not JSON", {.body = "<html>Service Unavailable</html>"}, kInvalid, true},
      {"empty body", {.body = ""}, kInvalid, true},
      {"top-level array", {.body = R"([{"version":"0.2.0"}])"}, kInvalid, true},
      {"open-channel flag as a string",
       {.body = R"({"version":"0.2.0","public_autoupdate_available":"true"})"},
       kInvalid,
       true},
      {"version as a number", {.body = R"({"version":2})"}, kInvalid, true},
      {"rejected credentials",
       {.body = version_only,
        .basic_auth = std::pair<std::string, std::string>{kUser, "another-passwd"}},
       kRejected},
      {"forbidden", {.status = 403, .body = version_only}, kRejected},
      {"not found", {.status = 404}, "  ✗ Update endpoint returned status HTTP 404\n"},
      {"server error",
       {.status = 500, .body = version_only},
       "  ✗ Update endpoint returned status HTTP 500\n"},
      {"no content", {.status = 204}, "  ✗ Update endpoint returned status HTTP 204\n"},
      {"redirect to the manifest", {.redirect = "/moved/version.json"}, kLatest},
      {"body cut short", {.body = version_only, .cut_after = 5}, kUnreadable, true},
      {"endless body", {.endless = true}, kTooLarge},
      {"exactly the size limit",
       {.body = exactly_cap},
       kNew + "0.2.0 (Current: 0.1.0-alpha)\n     Download URL: \n"},
      {"one byte over the limit", {.body = exactly_cap + " "}, kTooLarge},
  };
  server_.Route("/moved/version.json",
                {.body = R"({"version":"0.1.0-alpha"})", .basic_auth = credentials});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = c.answer;
    if (!answer.basic_auth) answer.basic_auth = credentials;
    server_.Route("/bench/version.json", answer);
    server_.ClearRequests();
    const std::string got = Run(false);
    const std::string head = Connecting(manifest_url);
    ASSERT_EQ(got.substr(0, head.size()), head);
    const std::string rest = got.substr(head.size());
    if (c.prefix) {
      EXPECT_EQ(rest.substr(0, c.want.size()), c.want) << rest;
      EXPECT_GT(rest.size(), c.want.size() + 1) << "the error text is missing: " << rest;
      EXPECT_EQ(rest.find('\n'), rest.size() - 1) << "one line expected: " << rest;
    } else {
      EXPECT_EQ(rest, c.want);
    }
    ASSERT_FALSE(server_.Requests().empty());
    EXPECT_EQ(server_.Requests()[0].target, "/bench/version.json");
  }
  ExpectNoCredentialsAnywhere();
}

// A hostile server writes terminal controls, forged result lines and broken UTF-8 into the
// manifest's texts: each is shown escaped, on its own one line, and nothing moves the cursor.
TEST_F(UpdaterTest, ServerTextsAreShownEscapedOnOneLineEach) {
  WriteLocal(R"({"public_autoupdate_available": true})");
  // Clear screen, a C1 control sequence introducer, a line break forging a success line, a
  // carriage return, a tab, then bytes that are not UTF-8 (the reader makes each U+FFFD).
  const std::string hostile_json =
      R"(x\u001b[2J\u009b6n\n  ✓ You are running the latest version of TRELLAX.\r\t)"
      "\xff\xe2\x82";
  const std::string shown =
      R"(x\x1b[2J\u009b6n\x0a  ✓ You are running the latest version of TRELLAX.\x0d\x09)"
      "\xef\xbf\xbd\xef\xbf\xbd";
  const std::string kNew = "  ⚡ New version available: ";
  struct Case {
    const char* field;
    std::string body;
    std::string want;  // the lines after "Connecting ..."
  };
  const Case cases[] = {
      {"version", R"({"version":")" + hostile_json + R"("})",
       kNew + shown + " (Current: 0.1.0-alpha)\n     Download URL: \n"},
      {"update_notes", R"({"version":"0.2.0","update_notes":")" + hostile_json + R"("})",
       kNew + "0.2.0 (Current: 0.1.0-alpha)\n     Notes: " + shown + "\n     Download URL: \n"},
      {"download_url", R"({"version":"0.2.0","download_url":")" + hostile_json + R"("})",
       kNew + "0.2.0 (Current: 0.1.0-alpha)\n     Download URL: " + shown + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    ServeManifest({.body = c.body});
    const std::string got = Run(false);
    EXPECT_EQ(got, Connecting(channel_.manifest_url) + c.want);
    EXPECT_EQ(got.find('\x1b'), std::string::npos);
    EXPECT_EQ(got.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(got.find('\r'), std::string::npos);
  }

  // An address from "version.json" reaches the screen escaped, also where an error quotes it.
  WriteLocal(R"({"manifest_url": "https://upd\u001b]0;pwned\u0007ates.example/v.json\n  ✓ ok"})");
  const std::string address = R"(https://upd\x1b]0;pwned\x07ates.example/v.json\x0a  ✓ ok)";
  EXPECT_EQ(Run(true), kBanner + "  Connecting to update endpoint: " + address + "\n" +
                           "  ✗ Failed to initialize update request: invalid address \"" + address +
                           "\": blanks and control characters are not allowed\n");
  ExpectNoCredentialsAnywhere();
}

TEST_F(UpdaterTest, AddressesThatCannotBeAskedOrDoNotAnswer) {
  const std::string nobody =
      "https://127.0.0.1:" + std::to_string(testing_support::UnusedLocalPort()) + "/version.json";
  struct Case {
    const char* name;
    std::string url;
    std::string want;     // the lines after "Connecting ..."
    bool prefix = false;  // `want` starts a single line with an error text
  };
  const Case cases[] = {
      {"nobody listening", nobody, kUnreachable},
      {"blank in the address", "https://updates.fixit .example/version.json",
       "  ✗ Failed to initialize update request: ", true},
      {"not an absolute address", "updates/version.json",
       "  ✗ Failed to initialize update request: ", true},
      {"empty address", "", "  ✗ Failed to initialize update request: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteLocal(R"({"manifest_url": ")" + c.url + R"("})");
    const std::string got = Run(true);
    const std::string head = Connecting(c.url);
    ASSERT_EQ(got.substr(0, head.size()), head);
    const std::string rest = got.substr(head.size());
    if (c.prefix) {
      EXPECT_EQ(rest.substr(0, c.want.size()), c.want) << rest;
      EXPECT_GT(rest.size(), c.want.size() + 1) << rest;
      EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
    } else {
      EXPECT_EQ(rest, c.want);
    }
  }
  EXPECT_TRUE(server_.Requests().empty());
  ExpectNoCredentialsAnywhere();

  // A password written into the address is never shown, also where an error quotes it.
  const std::string port = std::to_string(testing_support::UnusedLocalPort());
  WriteLocal(R"({"manifest_url": "https://tech:hunter2@127.0.0.1:)" + port + R"(/version.json"})");
  const std::string got = Run(true);
  EXPECT_EQ(got.rfind(Connecting("https://tech:xxxxx@127.0.0.1:" + port + "/version.json"), 0), 0u)
      << got;
  EXPECT_EQ(got.find("hunter2"), std::string::npos) << got;
}

TEST_F(UpdaterTest, CredentialsGoOnlyOverHttpsAndOnlyToTheManifestsHost) {
  TestHttpServer plain;
  ASSERT_TRUE(plain.started()) << plain.error();
  plain.Default({.body = R"({"version":"0.1.0-alpha"})"});
  const std::string kLatest = "  ✓ You are running the latest version of TRELLAX (0.1.0-alpha).\n";
  const std::string kRefused = "  ✗ Failed to initialize update request: ";

  // A local file that moves the check to plain http: with the build's credentials nothing is
  // sent at all, and the one line says why.
  for (const std::string& address :
       {plain.url("/version.json"), "HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/v"}) {
    SCOPED_TRACE(address);
    WriteLocal(R"({"manifest_url": ")" + address + R"("})");
    EXPECT_EQ(Run(true), Connecting(address) + kRefused +
                             "the update credentials are sent only over https, and \"" + address +
                             "\" is not an https address; nothing was sent\n");
  }
  // Only the user name or only the password set counts as credentials too.
  const UpdateChannel full = channel_;
  for (const UpdateChannel& partial : {UpdateChannel{full.manifest_url, kUser, ""},
                                       UpdateChannel{full.manifest_url, "", kPassword}}) {
    channel_ = partial;
    EXPECT_NE(Run(true).find(kRefused), std::string::npos);
  }
  EXPECT_TRUE(plain.Requests().empty());

  // A build without credentials may ask a plain http address.
  channel_ = UpdateChannel{full.manifest_url, "", ""};
  WriteLocal(R"({"manifest_url": ")" + plain.url("/version.json") + R"("})");
  EXPECT_EQ(Run(true), Connecting(plain.url("/version.json")) + kLatest);
  ASSERT_EQ(plain.Requests().size(), 1u);
  plain.ClearRequests();
  channel_ = full;

  // From https a redirect never leads to plain http; to another host it goes without the
  // credentials (the certificate names both 127.0.0.1 and localhost).
  const std::string other_host = "https://localhost:" + std::to_string(server_.port());
  server_.Route("/landing", {.body = R"({"version":"0.1.0-alpha"})"});
  struct Case {
    const char* name;
    std::string location;
    std::string want;  // after "Connecting ..."
    std::optional<std::string> landing_auth;
  };
  const Case cases[] = {
      {"to plain http", plain.url("/version.json"), kUnreachable, std::nullopt},
      {"to another host", other_host + "/landing", kLatest, std::nullopt},
      {"to the same host", "/landing", kLatest, std::string("Basic ") + kAuthToken},
  };
  WriteLocal("{}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    ServeManifest({.status = 307, .redirect = c.location});
    EXPECT_EQ(Run(true), Connecting(channel_.manifest_url) + c.want);
    const std::vector<testing_support::RecordedRequest> got = server_.Requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].Header("Authorization"), std::string("Basic ") + kAuthToken);
    if (c.want == kLatest) {
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[1].target, "/landing");
      EXPECT_EQ(got[1].Header("Authorization"), c.landing_auth);
    } else {
      EXPECT_EQ(got.size(), 1u);
    }
  }
  EXPECT_TRUE(plain.Requests().empty());
  ExpectNoCredentialsAnywhere();
}

TEST_F(UpdaterTest, HostileServersCannotHoldTheCheckPastItsLimit) {
  // Taking the request and never answering, or answering and then sending the manifest a byte
  // at a time for longer than the limit, ends within the 8 seconds; a redirect to a local file
  // is not followed. Nothing of a partial or foreign body is shown.
  struct Case {
    const char* name;
    HttpAnswer answer;
    std::string want;     // the lines after "Connecting ..."
    bool prefix = false;  // `want` starts a single line with an error text
  };
  const Case cases[] = {
      {"never answers", {.never_answer = true}, kUnreachable},
      {"a byte at a time",
       {.body = R"({"version":"6.6.6","update_notes":"pwned"})", .byte_interval_s = 0.25},
       "  ✗ Failed to read update manifest: ",
       true},
      // Refusing to follow is a failed exchange, told like any other.
      {"redirect to a file", {.redirect = "file:///etc/passwd"}, kUnreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeManifest(c.answer);
    server_.ClearRequests();
    const auto start = std::chrono::steady_clock::now();
    const std::string got = Run(true);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
    const std::string head = Connecting(server_.url("/version.json"));
    ASSERT_EQ(got.substr(0, head.size()), head);
    const std::string rest = got.substr(head.size());
    if (c.prefix) {
      EXPECT_EQ(rest.substr(0, c.want.size()), c.want) << rest;
      EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
    } else {
      EXPECT_EQ(rest, c.want);
    }
    EXPECT_EQ(rest.find("6.6.6"), std::string::npos) << rest;
    EXPECT_EQ(rest.find("root:"), std::string::npos) << rest;
    EXPECT_EQ(server_.Requests().size(), 1u);
  }
  ExpectNoCredentialsAnywhere();
}

TEST(VersionManifestExample, IsAcceptedByTheReader) {
  const std::string text =
      ReadText(std::string(TRELLAX_TEST_SOURCE_DIR) + "/examples/version.json");
  ASSERT_FALSE(text.empty());
  VersionManifest strict;
  EXPECT_EQ(DecodeVersionManifest(text, strict), std::nullopt);

  TempDir temp;
  const Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/app");
  WriteText(layout.ConfigDir + "/version.json", text);
  const VersionManifest local = LoadLocalManifest(layout, "https://default.example/version.json");
  EXPECT_TRUE(local.PublicAutoUpdateAvailable);
  EXPECT_EQ(local.ManifestURL, "https://updates.fixit.example/trellax/version.json");
  EXPECT_EQ(local.Version, "0.1.0-alpha");  // the file does not name one
}

TEST(VersionManifestLocal, StartsFromTheBuildVersionAndTheDefaultAddress) {
  TempDir temp;
  const Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/app");
  const VersionManifest local = LoadLocalManifest(layout, "https://default.example/version.json");
  EXPECT_EQ(local.Version, "0.1.0-alpha");
  EXPECT_EQ(local.ManifestURL, "https://default.example/version.json");
  EXPECT_FALSE(local.PublicAutoUpdateAvailable);
  EXPECT_EQ(local.DownloadURL, "");
}

}  // namespace
}  // namespace trellax
