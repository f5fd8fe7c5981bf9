// The remote support launcher in-process: the bundle copy that keeps an application startable,
// how answers are read, the verification that decides the install, and the private download
// folder. tests/e2e/remote_support_test.cpp runs the main paths through `trellax --remote`.
#include "trellax/remote_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

#include "build_settings.h"
#include "common/fsutil.h"
#include "support/fake_port.h"
#include "support/http_server.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace trellax {
namespace {

using testing_support::FakeCall;
using testing_support::FakePort;
using testing_support::FakeRule;
using testing_support::MachinePath;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::TestHttpServer;
using testing_support::UseFakesInProcess;
using testing_support::WriteText;

std::string Installed() { return MachinePath("/Applications/AnyViewer.app"); }

// The Team ID the tests' builds name for AnyViewer's vendor.
const std::string kTeam = "TESTTEAM01";

mode_t ModeOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

std::string LinkText(const std::string& path) {
  char buffer[256];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// What a real application needs in order to start: its executable with its execute bits, and
// the framework links that lead to the current version.
void ExpectStartableBundle(const std::string& app) {
  const std::string contents = app + "/Contents";
  EXPECT_EQ(ModeOf(contents + "/MacOS/AnyViewer"), S_IFREG | 0755);
  EXPECT_EQ(ReadText(contents + "/MacOS/AnyViewer"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(contents + "/Info.plist"), S_IFREG | 0644);
  const std::string kit = contents + "/Frameworks/Kit.framework";
  EXPECT_TRUE(S_ISLNK(ModeOf(kit + "/Versions/Current")));
  EXPECT_EQ(LinkText(kit + "/Versions/Current"), "A");
  EXPECT_TRUE(S_ISLNK(ModeOf(kit + "/Kit")));
  EXPECT_EQ(LinkText(kit + "/Kit"), "Versions/Current/Kit");
  EXPECT_EQ(ReadText(kit + "/Kit"), "kit");  // resolves through both links
  EXPECT_EQ(access((kit + "/Kit").c_str(), X_OK), 0);
}

// Fills the mount point with a small bundle, as attaching the real image would.
void PutBundleIn(const std::string& mount) {
  const std::string contents = mount + "/AnyViewer.app/Contents";
  const std::string kit = contents + "/Frameworks/Kit.framework";
  MakeDirs(contents + "/MacOS");
  MakeDirs(kit + "/Versions/A");
  WriteText(contents + "/Info.plist", "<plist/>");
  chmod((contents + "/Info.plist").c_str(), 0644);
  WriteText(contents + "/MacOS/AnyViewer", "#!/bin/sh\nexit 0\n");
  chmod((contents + "/MacOS/AnyViewer").c_str(), 0755);
  WriteText(kit + "/Versions/A/Kit", "kit");
  chmod((kit + "/Versions/A/Kit").c_str(), 0755);
  EXPECT_EQ(symlink("A", (kit + "/Versions/Current").c_str()), 0);
  EXPECT_EQ(symlink("Versions/Current/Kit", (kit + "/Kit").c_str()), 0);
  chmod((mount + "/AnyViewer.app").c_str(), 0700);
}

struct Remote {
  Sandbox box;
  FakePort port;
  Context ctx;
  std::istringstream in;
  std::ostringstream out;
  std::ostringstream err;
  std::optional<std::string> old_tmpdir;

  explicit Remote(const std::string& input = "") : in(input) {
    EXPECT_EQ(fsutil::RemoveAll(MachinePath("/Applications")), std::nullopt);
    MakeDirs(MachinePath("/Applications"));
    // No image to download unless a test provides one.
    port.download_error = "curl: (28) Operation timed out";
    ctx.port = &port;
    ctx.anyviewer_team_id = kTeam;
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    ResolveUserFolders(ctx.layout, geteuid(), "");
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &err;
    ctx.home = box.home();
    if (const char* value = std::getenv("TMPDIR")) old_tmpdir = value;
    setenv("TMPDIR", box.dir().c_str(), 1);
  }
  ~Remote() {
    if (old_tmpdir) {
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // The image downloads, and attaching it shows the bundle.
  void WithDownloadableImage() {
    port.download_error = std::nullopt;
    port.on_attach = [](const std::string&, const std::string& mount) { PutBundleIn(mount); };
  }
  void Run() {
    ctx.brand = DefaultBrandConfig();
    LaunchAnyViewerRemoteSupport(ctx);
  }
  bool Downloaded() const { return !port.downloads.empty(); }
  bool Ran(const std::string& call) const {
    return std::find(port.calls.begin(), port.calls.end(), call) != port.calls.end();
  }
  // The run's private folder, as the download was told to write into it.
  std::string PrivateFolder() const {
    return port.downloads.empty() ? "" : fsutil::Dir(port.downloads.back().second);
  }
};

const std::string kPortal = std::string("Open ") + build_settings::kAnyViewerPortalURL;
const std::string kAccessibility = std::string("Open ") + kAccessibilityPaneURL;
const std::string kScreenRecording = std::string("Open ") + kScreenRecordingPaneURL;
const std::string kSettingsQuestion = "  Open macOS Privacy & Security settings now? [Y/n]: ";

TEST(CopyBundle, KeepsPermissionBitsAndRecreatesLinks) {
  TempDir temp;
  const std::string from = temp.path() + "/from.app";
  WriteText(from + "/Contents/MacOS/tool", "#!/bin/sh\n");
  chmod((from + "/Contents/MacOS/tool").c_str(), 0750);
  WriteText(from + "/Contents/setid", "s");
  chmod((from + "/Contents/setid").c_str(), 04755);
  WriteText(from + "/Contents/Sealed/data", "d");
  chmod((from + "/Contents/Sealed").c_str(), 0555);  // read-only folder still gets its content
  ASSERT_EQ(symlink("MacOS", (from + "/Contents/Current").c_str()), 0);
  ASSERT_EQ(symlink("MacOS/tool", (from + "/Contents/entry").c_str()), 0);
  ASSERT_EQ(symlink("../missing", (from + "/Contents/dangling").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (from + "/Contents/absolute").c_str()), 0);
  chmod(from.c_str(), 0700);

  const std::string to = temp.path() + "/Applications/to.app";
  MakeDirs(temp.path() + "/Applications");
  ASSERT_EQ(CopyBundle(from, to), std::nullopt);

  EXPECT_EQ(ModeOf(to), S_IFDIR | 0700);
  EXPECT_EQ(ModeOf(to + "/Contents/MacOS/tool"), S_IFREG | 0750);
  EXPECT_EQ(ReadText(to + "/Contents/MacOS/tool"), "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(to + "/Contents/setid"), S_IFREG | 0755);  // set-id bit dropped
  EXPECT_EQ(ModeOf(to + "/Contents/Sealed"), S_IFDIR | 0555);
  EXPECT_EQ(ReadText(to + "/Contents/Sealed/data"), "d");
  for (const char* link : {"Current", "entry", "dangling", "absolute"}) {
    EXPECT_TRUE(S_ISLNK(ModeOf(to + "/Contents/" + link))) << link;
    EXPECT_EQ(LinkText(to + "/Contents/" + link), LinkText(from + "/Contents/" + link)) << link;
  }
  // The link to a folder was not descended into.
  EXPECT_FALSE(S_ISDIR(ModeOf(to + "/Contents/Current")));
  chmod((to + "/Contents/Sealed").c_str(), 0755);
  chmod((from + "/Contents/Sealed").c_str(), 0755);
}

TEST(CopyBundle, RefusesWhatIsNoBundleAndReplacesStaleEntries) {
  TempDir temp;
  const std::string from = temp.path() + "/from.app";
  EXPECT_NE(CopyBundle(from, temp.path() + "/to.app"), std::nullopt);  // missing
  EXPECT_FALSE(PathExists(temp.path() + "/to.app"));
  WriteText(temp.path() + "/file", "x");
  EXPECT_NE(CopyBundle(temp.path() + "/file", temp.path() + "/to.app"), std::nullopt);
  ASSERT_EQ(symlink(temp.path().c_str(), (temp.path() + "/linked.app").c_str()), 0);
  EXPECT_NE(CopyBundle(temp.path() + "/linked.app", temp.path() + "/to.app"), std::nullopt);

  WriteText(from + "/Contents/Info.plist", "new");
  ASSERT_EQ(symlink("Info.plist", (from + "/Contents/alias").c_str()), 0);
  // A file where the target should be a folder is refused, not replaced.
  WriteText(temp.path() + "/occupied.app", "keep");
  EXPECT_NE(CopyBundle(from, temp.path() + "/occupied.app"), std::nullopt);
  EXPECT_EQ(ReadText(temp.path() + "/occupied.app"), "keep");

  // Below the top, whatever stands in the way is replaced by the source's entry.
  const std::string to = temp.path() + "/to.app";
  WriteText(to + "/Contents/Info.plist/inner", "a folder in the way");
  WriteText(to + "/Contents/alias", "a file in the way");
  WriteText(to + "/Contents/extra", "kept");
  ASSERT_EQ(CopyBundle(from, to), std::nullopt);
  EXPECT_EQ(ReadText(to + "/Contents/Info.plist"), "new");
  EXPECT_EQ(LinkText(to + "/Contents/alias"), "Info.plist");
  EXPECT_EQ(ReadText(to + "/Contents/extra"), "kept");
}

TEST(RemoteSupport, AnswersMeanYesWhenEmptyOrBeginningWithY) {
  struct Case {
    std::string input;
    bool download;
    bool settings;
  };
  const Case cases[] = {
      {"", true, true},  // end of input at both questions
      {"\n\n", true, true},      {"y\nY\n", true, true},      {"Yes please\n  yES  \n", true, true},
      {"\t\r\n \n", true, true},  // blanks only
      {"n\nno\n", false, false}, {"N\nnope\n", false, false}, {"ok\nsure\n", false, false},
      {"no\n", false, true},  // the input ends before the second question
      {"\nx", true, false},   // a last line without its line break still counts
      {" n\n", false, true},
  };
  for (const Case& c : cases) {
    Remote r(c.input);
    r.Run();
    EXPECT_EQ(r.Ran(kPortal), true) << c.input;  // declined, or the download fell back
    EXPECT_EQ(r.Downloaded(), c.download) << c.input;
    EXPECT_EQ(r.Ran(kAccessibility), c.settings) << c.input;
    EXPECT_EQ(r.Ran(kScreenRecording), c.settings) << c.input;
    const std::string text = r.out.str();
    if (c.settings) {
      EXPECT_TRUE(text.ends_with(kSettingsQuestion +
                                 "  ✓ Opened Accessibility & Screen Recording settings.\n"))
          << c.input;
    } else {
      EXPECT_TRUE(text.ends_with(kSettingsQuestion)) << c.input;
    }
  }
}

TEST(RemoteSupport, SettingsPanesOpenInOrderWithAPauseBetween) {
  Remote r("\nn\n");
  MakeDirs(Installed());
  r.Run();
  // The installed bundle by its path: nothing else that calls itself AnyViewer is started.
  EXPECT_EQ(r.port.calls,
            (std::vector<std::string>{"OpenApplication " + Installed(), kAccessibility,
                                      "Sleep 300 ms", kScreenRecording}));
  EXPECT_EQ(r.port.sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(300)});
  std::string rest;  // only the one question was asked
  EXPECT_TRUE(std::getline(r.in, rest));
  EXPECT_EQ(rest, "n");
}

TEST(RemoteSupport, VerificationDecidesWhetherAnythingIsCopied) {
  const std::string fail_sign =
      "    ✗ AnyViewer.app failed code signature verification. Nothing was copied.\n";
  const std::string fail_gate =
      "    ✗ AnyViewer.app was rejected by the Gatekeeper assessment. Nothing was copied.\n";
  const std::string no_app =
      "    ✗ AnyViewer.app was not found in the disk image. Nothing was copied.\n";
  const std::string installed =
      "    ✓ AnyViewer installed to /Applications and launched successfully!\n";
  const std::string not_installed = "    ✗ AnyViewer was not installed, so it was not launched.\n";
  struct Case {
    const char* name;
    bool bundle_in_image;
    bool signature_fails;
    bool assessment_fails;
    bool copied;
    std::string message;  // printed between the copy step and the detach step
    std::vector<std::string> checks;
  };
  const Case cases[] = {
      {"both pass", true, false, false, true, "", {"codesign", "spctl"}},
      {"bad signature", true, true, false, false, fail_sign, {"codesign"}},
      {"gatekeeper rejects", true, false, true, false, fail_gate, {"codesign", "spctl"}},
      {"no app in the image", false, false, false, false, no_app, {}},
  };
  for (const Case& c : cases) {
    Remote r("y\nn\n");
    r.WithDownloadableImage();
    if (!c.bundle_in_image) r.port.on_attach = nullptr;
    if (c.signature_fails) r.port.verify_error = "invalid signature";
    if (c.assessment_fails) r.port.assess_error = "rejected";
    r.Run();

    const std::string folder = r.PrivateFolder();
    const std::string app = folder + "/AnyViewer_Mount/AnyViewer.app";
    std::vector<std::string> expected = {
        std::string("Download ") + build_settings::kAnyViewerImageURL + " " + folder +
            "/AnyViewer.dmg 300 536870912",
        "AttachImage " + folder + "/AnyViewer.dmg " + folder + "/AnyViewer_Mount"};
    if (std::count(c.checks.begin(), c.checks.end(), "codesign")) {
      expected.push_back("VerifySignature " + app + " " + kTeam);
    }
    if (std::count(c.checks.begin(), c.checks.end(), "spctl")) {
      expected.push_back("AssessExecution " + app);
    }
    if (c.copied) expected.push_back("RemoveQuarantine " + Installed());
    expected.push_back("DetachImage " + folder + "/AnyViewer_Mount");
    // Only what was installed is launched.
    if (c.copied) expected.push_back("OpenApplication " + Installed());
    EXPECT_EQ(r.port.calls, expected) << c.name;

    EXPECT_EQ(PathExists(Installed()), c.copied) << c.name;
    if (c.copied) {
      ExpectStartableBundle(Installed());
      EXPECT_EQ(ModeOf(Installed()), S_IFDIR | 0755);
    }
    // Every step says what happened; the closing line is true or absent.
    EXPECT_NE(r.out.str().find("    ▶ [3/4] Copying AnyViewer.app to /Applications...\n" +
                               c.message + "    ▶ [4/4] Detaching disk image & launching...\n" +
                               (c.copied ? installed : not_installed)),
              std::string::npos)
        << c.name << "\n"
        << r.out.str();
    EXPECT_EQ(r.out.str().find("✓ AnyViewer installed") != std::string::npos, c.copied) << c.name;
    EXPECT_FALSE(PathExists(folder)) << c.name;
  }
}

TEST(RemoteSupport, FailedMountCopyAndLaunchAreEachSaidAndNothingClaimed) {
  {
    Remote r("y\nn\n");
    r.WithDownloadableImage();
    r.port.attach_error = "hdiutil: attach failed - image not recognized";
    r.Run();
    EXPECT_NE(r.out.str().find("    ▶ [2/4] Mounting installer disk image...\n"
                               "    ✗ The disk image could not be mounted: hdiutil: attach failed "
                               "- image not recognized\n"
                               "    ▶ [3/4] Copying AnyViewer.app to /Applications...\n"
                               "    ✗ Nothing was copied: the disk image is not mounted.\n"
                               "    ▶ [4/4] Detaching disk image & launching...\n"
                               "    ✗ AnyViewer was not installed, so it was not launched.\n"),
              std::string::npos)
        << r.out.str();
    EXPECT_FALSE(r.Ran("OpenApplication " + Installed()));
    EXPECT_FALSE(PathExists(Installed()));
  }
  {
    // /Applications is a file: the copy cannot make the bundle there.
    Remote r("y\nn\n");
    r.WithDownloadableImage();
    ASSERT_EQ(fsutil::RemoveAll(MachinePath("/Applications")), std::nullopt);
    WriteText(MachinePath("/Applications"), "not a folder");
    r.Run();
    EXPECT_NE(r.out.str().find("    ▶ [3/4] Copying AnyViewer.app to /Applications...\n"
                               "    ✗ AnyViewer.app could not be copied to /Applications: "),
              std::string::npos)
        << r.out.str();
    EXPECT_NE(r.out.str().find("    ✗ AnyViewer was not installed, so it was not launched.\n"),
              std::string::npos);
    EXPECT_EQ(r.out.str().find("✓ AnyViewer installed"), std::string::npos) << r.out.str();
    EXPECT_FALSE(r.Ran("OpenApplication " + Installed()));
  }
  {
    // Installed, but the launch is refused: the install is claimed, the launch is not.
    Remote r("y\nn\n");
    r.WithDownloadableImage();
    r.port.refuse_open[Installed()] = "Unable to find application named 'AnyViewer'";
    r.Run();
    EXPECT_NE(r.out.str().find("    ✓ AnyViewer installed to /Applications.\n"
                               "    ✗ AnyViewer could not be launched: Unable to find application "
                               "named 'AnyViewer'\n"),
              std::string::npos)
        << r.out.str();
    ExpectStartableBundle(Installed());
  }
}

TEST(RemoteSupport, SettingsThatDoNotOpenAreNamed) {
  Remote r("\ny\n");
  MakeDirs(Installed());
  r.port.refuse_open[kScreenRecordingPaneURL] = "LSOpenURLsWithRole() failed with error -10814";
  r.Run();
  EXPECT_NE(
      r.out.str().find(kSettingsQuestion +
                       "  ✗ Could not open the Screen Recording settings: LSOpenURLsWithRole() "
                       "failed with error -10814\n"),
      std::string::npos)
      << r.out.str();
  EXPECT_EQ(r.out.str().find("✓ Opened"), std::string::npos);
}

// A throwaway CA that only the real curl of these tests trusts, made once per test program and
// removed with its folder when the program ends.
const testing_support::TestCa& LoopbackCa() {
  static const TempDir dir;
  static const testing_support::TestCa ca = testing_support::MakeTestCa(dir.path());
  return ca;
}

// Runs remote support with the system adapter's own Download and the real curl at curl's place
// (trusting the test CA; the fake `open` stands in for the portal), answering "y" then "n".
// Returns the commands run; the fake curl records the adapter's own arguments.
std::vector<FakeCall> RunWithRealCurl(Remote& r, const AnyViewerSource& source) {
  r.ctx.port = &mac::SystemPort();
  r.box.AddFakes({"open", "curl"});
  FakeRule real_curl;
  real_curl.runs = {"PATH=/usr/bin:/bin exec curl --cacert '" + LoopbackCa().ca_cert + "' \"$@\""};
  real_curl.exit_from_runs = true;
  r.box.AddRule("curl", real_curl);
  UseFakesInProcess fakes(r.box);
  r.ctx.brand = DefaultBrandConfig();
  LaunchAnyViewerRemoteSupport(r.ctx, source);
  return r.box.Calls();
}

TEST(RemoteSupport, AStalledDownloadEndsAtTheTimeLimitAndTheConsoleGoesOn) {
  // The real curl against a loopback server that sends one byte a second of a large image.
  ASSERT_TRUE(LoopbackCa().error.empty()) << LoopbackCa().error;
  TestHttpServer server(
      testing_support::TlsFiles{LoopbackCa().server_cert, LoopbackCa().server_key});
  ASSERT_TRUE(server.started()) << server.error();
  testing_support::HttpAnswer trickle;
  trickle.body = std::string(4096, 'x');
  trickle.byte_interval_s = 1;
  server.Route("/AnyViewer.dmg", trickle);
  Remote r("y\nn\n");
  AnyViewerSource source;
  source.image_url = server.url("/AnyViewer.dmg");
  source.team_id = kTeam;
  source.download_limit_seconds = 2;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<FakeCall> calls = RunWithRealCurl(r, source);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls[0].args.size(), 15u);
  const std::string folder = fsutil::Dir(calls[0].args[13]);
  EXPECT_EQ(calls[0].Joined(),
            "curl -fsSL --proto =https --proto-redir =https --tlsv1.2 --connect-timeout 15 "
            "--max-time 2 --max-filesize 536870912 -o " +
                folder + "/AnyViewer.dmg " + source.image_url);
  EXPECT_NE(r.out.str().find("    ✗ Direct download timed out. Opening official web portal...\n"),
            std::string::npos)
      << r.out.str();
  EXPECT_EQ(calls.at(1).Joined(), "open " + source.portal_url);
  EXPECT_FALSE(PathExists(folder));
}

TEST(RemoteSupport, TheRealCurlFetchesOnlyOverHttpsAndWithinTheSizeCap) {
  ASSERT_TRUE(LoopbackCa().error.empty()) << LoopbackCa().error;
  TestHttpServer server(
      testing_support::TlsFiles{LoopbackCa().server_cert, LoopbackCa().server_key});
  ASSERT_TRUE(server.started()) << server.error();
  // Where a redirect to plain http would lead; it would serve the image.
  TestHttpServer plain;
  ASSERT_TRUE(plain.started()) << plain.error();
  testing_support::HttpAnswer image;
  image.body = std::string(4096, 'x');
  server.Route("/AnyViewer.dmg", image);
  plain.Route("/AnyViewer.dmg", image);
  testing_support::HttpAnswer downgrade;
  downgrade.redirect = plain.url("/AnyViewer.dmg");
  server.Route("/moved.dmg", downgrade);

  struct Case {
    const char* name;
    std::string path;
    std::uint64_t max_bytes;
    bool downloaded;
  };
  const Case cases[] = {
      {"https within the cap", "/AnyViewer.dmg", 4096, true},
      {"announced larger than the cap", "/AnyViewer.dmg", 4095, false},
      {"redirected to plain http", "/moved.dmg", kAnyViewerImageMaxBytes, false},
  };
  for (const Case& c : cases) {
    Remote r("y\nn\n");
    AnyViewerSource source;
    source.image_url = server.url(c.path);
    source.team_id = kTeam;
    source.max_image_bytes = c.max_bytes;
    const std::vector<FakeCall> calls = RunWithRealCurl(r, source);
    ASSERT_FALSE(calls.empty()) << c.name;
    EXPECT_EQ(calls[0].name, "curl") << c.name;
    // A download that passed goes on to the mount (hdiutil is not there to run here).
    EXPECT_EQ(
        r.out.str().find("    ▶ [2/4] Mounting installer disk image...\n") != std::string::npos,
        c.downloaded)
        << c.name << "\n"
        << r.out.str();
    EXPECT_EQ(r.out.str().find("    ✗ Direct download timed out. Opening official web "
                               "portal...\n") != std::string::npos,
              !c.downloaded)
        << c.name;
    EXPECT_FALSE(PathExists(fsutil::Dir(calls[0].args.at(13)))) << c.name;
  }
  EXPECT_TRUE(plain.Requests().empty());
}

// Nothing is fetched that could be swapped on its way or could not be tied to AnyViewer's
// vendor: the portal opens instead, with one line that says why.
TEST(RemoteSupport, NothingIsDownloadedThatCouldNotBeVerified) {
  const std::string no_team =
      "Not downloaded: this build names no Team ID for AnyViewer's vendor (build setting "
      "TRELLAX_ANYVIEWER_TEAM_ID), so its signature could not be checked.";
  const std::string bad_team =
      "Not downloaded: the Team ID for AnyViewer's vendor (build setting "
      "TRELLAX_ANYVIEWER_TEAM_ID) is not ten letters A-Z and digits.";
  const std::string not_https =
      "Not downloaded: the AnyViewer download address (build setting "
      "TRELLAX_ANYVIEWER_IMAGE_URL) is not an https address.";
  const std::string https = build_settings::kAnyViewerImageURL;
  struct Case {
    std::string image_url;
    std::string team_id;
    std::string refusal;  // empty: the download is tried
  };
  const Case cases[] = {
      {https, "", no_team},
      {https, "TESTTEAM0", bad_team},    // nine
      {https, "TESTTEAM012", bad_team},  // eleven
      {https, "testteam01", bad_team},   // lower case
      {https, "TESTTEAM\xc3\x9c", bad_team},
      {https, "TEST TEAM1", bad_team},
      {https, "AB\" or \"CD", bad_team},  // ten characters of requirement language
      {"http://www.anyviewer.com/dl/mac/AnyViewer.dmg", kTeam, not_https},
      {"ftp://www.anyviewer.com/AnyViewer.dmg", kTeam, not_https},
      {"www.anyviewer.com/dl/mac/AnyViewer.dmg", kTeam, not_https},
      {"https:///AnyViewer.dmg", kTeam, not_https},
      {"", kTeam, not_https},
      {"http://www.anyviewer.com/AnyViewer.dmg", "", not_https},  // the first reason only
      {https, kTeam, ""},
      {"HTTPS://www.anyviewer.com/dl/mac/AnyViewer.dmg", kTeam, ""},  // schemes ignore case
  };
  for (const Case& c : cases) {
    Remote r("y\nn\n");
    AnyViewerSource source;
    source.image_url = c.image_url;
    source.team_id = c.team_id;
    r.ctx.brand = DefaultBrandConfig();
    LaunchAnyViewerRemoteSupport(r.ctx, source);
    const std::string label = c.image_url + " " + c.team_id;
    EXPECT_EQ(r.Downloaded(), c.refusal.empty()) << label;
    if (c.refusal.empty()) continue;
    EXPECT_EQ(r.port.calls, (std::vector<std::string>{kPortal})) << label;
    EXPECT_NE(r.out.str().find("directly to /Applications now? [Y/n]: \n    ✗ " + c.refusal +
                               " Opening official web portal...\n\n  💡 macOS Privacy"),
              std::string::npos)
        << label << "\n"
        << r.out.str();
    EXPECT_EQ(r.out.str().find("▶ [1/4]"), std::string::npos) << label;
    EXPECT_FALSE(PathExists(Installed())) << label;
  }
  // The build's own Team ID is the one required.
  Remote r("y\nn\n");
  r.ctx.anyviewer_team_id = "";
  r.Run();
  EXPECT_FALSE(r.Downloaded());
  EXPECT_NE(r.out.str().find(no_team), std::string::npos) << r.out.str();
}

TEST(RemoteSupport, EachRunDownloadsIntoItsOwnPrivateFolderAndLeavesNothing) {
  Remote r("\nn\n");
  // What another local user might plant at the old fixed names: a link where the image would
  // be written and a look-alike application where it would be mounted.
  WriteText(r.box.dir() + "/victim", "precious");
  ASSERT_EQ(symlink((r.box.dir() + "/victim").c_str(), (r.box.dir() + "/AnyViewer.dmg").c_str()),
            0);
  WriteText(r.box.dir() + "/AnyViewer_Mount/AnyViewer.app/Contents/MacOS/AnyViewer", "evil");
  r.WithDownloadableImage();
  r.Run();

  const std::string folder = r.PrivateFolder();
  EXPECT_EQ(fsutil::Dir(folder), r.box.dir());
  EXPECT_EQ(fsutil::Base(folder).rfind("trellax-anyviewer.", 0), 0u) << folder;
  EXPECT_FALSE(PathExists(folder));
  EXPECT_EQ(ReadText(r.box.dir() + "/victim"), "precious");
  EXPECT_EQ(ReadText(r.box.dir() + "/AnyViewer_Mount/AnyViewer.app/Contents/MacOS/AnyViewer"),
            "evil");
  ExpectStartableBundle(Installed());  // the image's bundle, not the planted one

  // A second run makes a new folder.
  ASSERT_EQ(fsutil::RemoveAll(Installed()), std::nullopt);
  r.port.calls.clear();
  r.in.clear();
  r.in.str("\nn\n");
  r.Run();
  EXPECT_NE(r.PrivateFolder(), folder);
  EXPECT_FALSE(r.PrivateFolder().empty());
}

TEST(RemoteSupport, WithNowhereSafeToDownloadThePortalOpens) {
  Remote r("\nn\n");
  setenv("TMPDIR", (r.box.dir() + "/missing").c_str(), 1);
  r.Run();
  EXPECT_EQ(r.port.calls, (std::vector<std::string>{kPortal}));
  EXPECT_NE(r.out.str().find("    ▶ [1/4] Downloading official AnyViewer for Mac...\n"
                             "    ✗ Direct download timed out. Opening official web portal...\n"),
            std::string::npos);
}

}  // namespace
}  // namespace trellax
