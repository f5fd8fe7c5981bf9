// `trellax --remote` through the real program with answers on standard input: AnyViewer opened
// by its installed path when installed; otherwise downloaded over https into a private folder,
// verified against its vendor's Team ID, installed as a bundle that starts, and launched; the
// portal when declined, when the build names no Team ID, or when the download fails; then the
// privacy settings. Every command it runs is a fake.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build_settings.h"
#include "common/fsutil.h"
#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::WriteText;

// These fragments are joined in the order the program prints them and compared with the whole of
// standard output, so each blank line and the blank after each prompt counts. A prompt ends
// without a line break because the answer arrives on standard input and is not echoed; the next
// fragment follows it directly.
const std::string kBanner = "\n  ─── Ondracor Authorized Remote Support (AnyViewer) ───\n\n";
const std::string kDetected = "  ✓ AnyViewer detected. Launching remote assistance client...\n";
const std::string kNotInstalled =
    "  ℹ AnyViewer is not currently installed.\n"
    "    Ondracor uses AnyViewer to securely connect and assist you.\n"
    "    Download and install AnyViewer directly to /Applications now? [Y/n]: ";
const std::string kDownloading = "\n    ▶ [1/4] Downloading official AnyViewer for Mac...\n";
const std::string kTimedOut = "    ✗ Direct download timed out. Opening official web portal...\n";
// Holds for a successful install alone. When verification refuses the bundle, a line comes between
// steps 3 and 4 and the last line differs, so that test spells out its own text.
const std::string kInstallSteps =
    "    ▶ [2/4] Mounting installer disk image...\n"
    "    ▶ [3/4] Copying AnyViewer.app to /Applications...\n"
    "    ▶ [4/4] Detaching disk image & launching...\n"
    "    ✓ AnyViewer installed to /Applications and launched successfully!\n";
const std::string kHelper =
    "\n"
    "  💡 macOS Privacy & Security Permissions Helper:\n"
    "     For technicians to view your screen and assist you, macOS requires:\n"
    "     1. Accessibility permission\n"
    "     2. Screen Recording permission\n"
    "\n"
    "  Open macOS Privacy & Security settings now? [Y/n]: ";
const std::string kOpened = "  ✓ Opened Accessibility & Screen Recording settings.\n";

// Written as CallLines() reports a call: the command's name and its arguments, joined by single
// blanks.
const std::string kPortal = std::string("open ") + build_settings::kAnyViewerPortalURL;
// The Team ID the test copy is given as its build's (TRELLAX_TEST_ANYVIEWER_TEAM_ID).
const std::string kTeam = "TESTTEAM01";
// A codesign requirement: the certificate chain must lead to Apple's root, and the signing
// certificate's organizational unit must be this team. With kTeam it ends in = "TESTTEAM01",
// quotes included.
const std::string kRequirement =
    "-R=anchor apple generic and certificate leaf[subject.OU] = \"" + kTeam + "\"";
// The order matters, because the recorded calls are compared as a sequence: Accessibility first,
// then Screen Recording.
const std::vector<std::string> kPanes = {
    "open x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
    "open x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture"};

// Joins lists of expected calls in the order given. An empty part adds nothing, which is how the
// cases that decline the settings question are expressed.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Returns file type and permission bits together. lstat reports a link as a link instead of
// following it, and a missing path gives 0, which equals none of the expected modes.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
}

// readlink writes no terminating zero, so the text is built from the returned length. A path that
// is missing or is not a link gives an empty string.
std::string LinkText(const std::string& path) {
  char buffer[256];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<size_t>(n));
}

// The download's command line up to the file it writes.
const std::string kCurl =
    "curl -fsSL --proto =https --proto-redir =https --tlsv1.2 --connect-timeout 15 --max-time 300 "
    "--max-filesize 536870912 -o ";

// One pretend machine with faked commands, an /Applications folder and a valid Team ID. A test
// then shapes it before calling Remote: create App() for an installed client, call ServeImage()
// for a working download, or add a failing rule of its own. The loops build a new one per case, so
// that installed files and recorded calls do not carry over.
struct Mac {
  Sandbox box;
  Mac() {
    // Every command the launcher may run, so that none of the real ones is ever reached.
    box.AddFakes({"open", "curl", "hdiutil", "codesign", "spctl", "xattr", "osascript"});
    MakeDirs(box.Sys("/Applications"));
    box.env()["TRELLAX_TEST_ANYVIEWER_TEAM_ID"] = kTeam;
  }
  std::string App() const { return box.Sys("/Applications/AnyViewer.app"); }
  // The input is the whole of standard input, one line per question. Once it is used up, a further
  // question meets end of input, which counts as yes.
  RunOutcome Remote(const std::string& input) const {
    return box.Run("trellax", {"--remote"}, input, 60);
  }
  // curl writes the image after -o (${14}); hdiutil attach fills the mount point ($6) with a
  // small bundle, only when the image ($2) is there.
  void ServeImage() {
    FakeRule curl;
    // The braces are needed: the shell reads $14 as $1 followed by a 4. Position 14 follows from
    // the twelve words before -o, so adding or removing a curl option moves it, and the index in
    // Folder() with it.
    curl.runs = {"printf 'disk image' > \"${14}\""};
    box.AddRule("curl", curl);
    FakeRule attach;
    // Limits the rule to attaching, so that the later detach does not build a bundle again.
    attach.args = "attach *";
    // The steps are chained with &&, so without a downloaded image no bundle appears. The bundle
    // has what a careless copy would lose: an executable, a plain 0644 file and a framework with
    // two relative links. Its top folder is 0700, so that the test can see the installed one
    // become 0755.
    attach.runs = {
        "test -f \"$2\" && b=\"$6/AnyViewer.app/Contents\" && k=\"$b/Frameworks/Kit.framework\" "
        "&& mkdir -p \"$b/MacOS\" \"$k/Versions/A\" && printf '<plist/>' > \"$b/Info.plist\" && "
        "chmod 644 \"$b/Info.plist\" && printf '#!/bin/sh\\nexit 0\\n' > \"$b/MacOS/AnyViewer\" "
        "&& chmod 755 \"$b/MacOS/AnyViewer\" && printf kit > \"$k/Versions/A/Kit\" && "
        "chmod 755 \"$k/Versions/A/Kit\" && ln -s A \"$k/Versions/Current\" && "
        "ln -s Versions/Current/Kit \"$k/Kit\" && chmod 700 \"$6/AnyViewer.app\""};
    box.AddRule("hdiutil", attach);
  }
  // The private folder the run downloaded into, read from curl's -o argument.
  std::string Folder() const {
    for (const auto& call : box.Calls()) {
      // Arguments count from 0 here, so args[13] is the shell's ${14}; the size check keeps the
      // index in range. Dir() then drops the file name AnyViewer.dmg.
      if (call.name == "curl" && call.args.size() > 13) return fsutil::Dir(call.args[13]);
    }
    // Without a curl call there is no folder. Tests that expect a download still fail then,
    // because their expected call list starts with curl.
    return "";
  }
  // The exact arguments of the first call of the fake `name`.
  std::vector<std::string> ArgsOf(const std::string& name) const {
    for (const auto& call : box.Calls()) {
      if (call.name == name) return call.args;
    }
    return {};
  }
  // The calls of a download in their required order: both checks run on the mounted bundle before
  // anything is copied. With `copied` there are seven; without it five, because the quarantine
  // removal and the launch drop out while the detach stays.
  std::vector<std::string> InstallCalls(const std::string& folder, bool copied) const {
    const std::string mount = folder + "/AnyViewer_Mount";
    std::vector<std::string> calls = {
        kCurl + folder + "/AnyViewer.dmg " + build_settings::kAnyViewerImageURL,
        "hdiutil attach " + folder + "/AnyViewer.dmg -nobrowse -quiet -mountpoint " + mount,
        "codesign --verify --deep --strict " + kRequirement + " " + mount + "/AnyViewer.app",
        "spctl --assess --type execute " + mount + "/AnyViewer.app"};
    // The quarantine mark is taken off the installed copy, after the signature and Gatekeeper
    // checks have passed.
    if (copied) calls.push_back("xattr -dr com.apple.quarantine " + App());
    calls.push_back("hdiutil detach " + mount + " -quiet");
    if (copied) calls.push_back("open -a " + App());
    return calls;
  }
};

TEST(RemoteCommand, InstalledAnyViewerIsOpenedAndOnlyTheSettingsQuestionAsked) {
  struct Case {
    std::string input;
    bool settings;
  };
  // This path asks one question, so one line is enough. End of input and a bare Enter take the
  // default, yes.
  const Case cases[] = {{"", true}, {"\n", true}, {"Yes\n", true}, {"no\n", false}};
  for (const Case& c : cases) {
    Mac mac;
    // An empty folder at the installed path is enough to count as installed.
    MakeDirs(mac.App());
    const RunOutcome run = mac.Remote(c.input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, kBanner + kDetected + kHelper + (c.settings ? kOpened : "")) << c.input;
    EXPECT_EQ(mac.box.CallLines(),
              Concat({{"open -a " + mac.App()}, c.settings ? kPanes : std::vector<std::string>{}}))
        << c.input;
  }
}

TEST(RemoteCommand, DecliningTheDownloadOpensThePortalSilently) {
  struct Case {
    std::string input;
    bool settings;
  };
  // The first line answers the download and the second the settings. In the first case the input
  // ends after "n", so the settings question takes its default; "nope" shows that a longer word
  // beginning with n declines too.
  const Case cases[] = {{"n\n", true}, {"no\nY\n", true}, {"nope\nn\n", false}};
  for (const Case& c : cases) {
    Mac mac;
    // The image is available, so a download started by mistake would leave calls and a bundle for
    // the checks below to find.
    mac.ServeImage();
    const RunOutcome run = mac.Remote(c.input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kBanner + kNotInstalled + kHelper + (c.settings ? kOpened : "")) << c.input;
    EXPECT_EQ(mac.box.CallLines(),
              Concat({{kPortal}, c.settings ? kPanes : std::vector<std::string>{}}))
        << c.input;
    EXPECT_FALSE(PathExists(mac.App()));
  }
}

TEST(RemoteCommand, AcceptedDownloadInstallsAStartableBundleAndLeavesNoTrace) {
  // Enter, end of input and a word beginning with Y all accept.
  for (const std::string input : {"\n\n", "", "Yes\ny\n"}) {
    Mac mac;
    mac.ServeImage();
    const RunOutcome run = mac.Remote(input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.out, kBanner + kNotInstalled + kDownloading + kInstallSteps + kHelper + kOpened)
        << input;

    const std::string folder = mac.Folder();
    EXPECT_EQ(fsutil::Dir(folder), mac.box.dir());  // TMPDIR
    // rfind with position 0 tests for a prefix. The rest of the name is not fixed, which is why
    // the folder is read back from the run.
    EXPECT_EQ(fsutil::Base(folder).rfind("trellax-anyviewer.", 0), 0u) << folder;
    // The complete sequence: seven install calls, then the two settings panes.
    EXPECT_EQ(mac.box.CallLines(), Concat({mac.InstallCalls(folder, true), kPanes})) << input;
    // Argument by argument: the requirement is one argument, the bundle another.
    EXPECT_EQ(mac.ArgsOf("codesign"),
              (std::vector<std::string>{"--verify", "--deep", "--strict", kRequirement,
                                        folder + "/AnyViewer_Mount/AnyViewer.app"}));
    EXPECT_EQ(mac.ArgsOf("curl"),
              (std::vector<std::string>{
                  "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--tlsv1.2",
                  "--connect-timeout", "15", "--max-time", "300", "--max-filesize", "536870912",
                  "-o", folder + "/AnyViewer.dmg", build_settings::kAnyViewerImageURL}));
    EXPECT_EQ(mac.ArgsOf("open"), (std::vector<std::string>{"-a", mac.App()}));
    EXPECT_FALSE(PathExists(folder));

    const std::string contents = mac.App() + "/Contents";
    // The bundle's folder was 0700 in the image and must be 0755 once installed, while the modes
    // of the files inside stay as they were.
    EXPECT_EQ(ModeOf(mac.App()), S_IFDIR | 0755);
    EXPECT_EQ(ModeOf(contents + "/MacOS/AnyViewer"), S_IFREG | 0755);
    EXPECT_EQ(ModeOf(contents + "/Info.plist"), S_IFREG | 0644);
    // The links must arrive as links with their relative targets. A copy that followed them would
    // leave a real folder or file here, and LinkText would return an empty string.
    EXPECT_EQ(LinkText(contents + "/Frameworks/Kit.framework/Versions/Current"), "A");
    EXPECT_EQ(LinkText(contents + "/Frameworks/Kit.framework/Kit"), "Versions/Current/Kit");
    // Reads through both links: Kit leads to Versions/Current/Kit, and Current leads to A.
    EXPECT_EQ(ReadText(contents + "/Frameworks/Kit.framework/Kit"), "kit");
    // The installed application really runs.
    EXPECT_EQ(std::system(("'" + contents + "/MacOS/AnyViewer'").c_str()), 0);
  }
}

TEST(RemoteCommand, FailedDownloadFallsBackToThePortal) {
  Mac mac;
  FakeRule refused;
  refused.exit_code = 7;  // could not connect: not a time-out, the same message
  // Leaves a file behind despite the failure, so that the cleanup has a folder with content to
  // remove.
  refused.runs = {"printf 'partial' > \"${14}\""};
  mac.box.AddRule("curl", refused);
  const RunOutcome run = mac.Remote("y\nn\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kBanner + kNotInstalled + kDownloading + kTimedOut + kHelper);
  const std::string folder = mac.Folder();
  // No hdiutil call may follow the failed curl; the portal is opened next.
  EXPECT_EQ(mac.box.CallLines(),
            (std::vector<std::string>{
                kCurl + folder + "/AnyViewer.dmg " + build_settings::kAnyViewerImageURL, kPortal}));
  EXPECT_FALSE(PathExists(folder));  // the partial download went with its folder
}

TEST(RemoteCommand, ABuildWithoutAValidTeamIdDownloadsNothingAndOpensThePortal) {
  const std::string no_team =
      "\n    ✗ Not downloaded: this build names no Team ID for AnyViewer's vendor (build setting "
      "TRELLAX_ANYVIEWER_TEAM_ID), so its signature could not be checked. Opening official web "
      "portal...\n";
  const std::string bad_team =
      "\n    ✗ Not downloaded: the Team ID for AnyViewer's vendor (build setting "
      "TRELLAX_ANYVIEWER_TEAM_ID) is not ten letters A-Z and digits. Opening official web "
      "portal...\n";
  struct Case {
    std::string team_id;
    std::string line;
  };
  // The second value is exactly ten characters long, so a check of length alone would accept it.
  // Its quotes would end the quoted team in the codesign requirement early and turn the rest into
  // an extra condition.
  const Case cases[] = {{"", no_team}, {"A\" or \"B\"Z", bad_team}};
  for (const Case& c : cases) {
    Mac mac;
    mac.ServeImage();
    // Replaces the valid Team ID set by the constructor; it must happen before Remote().
    mac.box.env()["TRELLAX_TEST_ANYVIEWER_TEAM_ID"] = c.team_id;
    const RunOutcome run = mac.Remote("\n\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kBanner + kNotInstalled + c.line + kHelper + kOpened) << c.team_id;
    EXPECT_EQ(mac.box.CallLines(), Concat({{kPortal}, kPanes})) << c.team_id;
    EXPECT_FALSE(PathExists(mac.App()));
  }
}

TEST(RemoteCommand, AnImageThatFailsVerificationInstallsNothingAndClaimsNothing) {
  struct Case {
    std::string tool;  // the one that refuses
    std::string line;
  };
  const Case cases[] = {
      {"spctl",
       "    ✗ AnyViewer.app was rejected by the Gatekeeper assessment. Nothing was copied.\n"},
      // Signed, but not by the team the build names.
      {"codesign", "    ✗ AnyViewer.app failed code signature verification. Nothing was copied.\n"},
  };
  for (const Case& c : cases) {
    Mac mac;
    mac.ServeImage();
    FakeRule rejected;
    rejected.exit_code = 3;
    mac.box.AddRule(c.tool, rejected);
    const RunOutcome run = mac.Remote("\n\n");
    // Step 4 is still announced after a refusal, because the image has to be detached, and the
    // settings question still follows.
    EXPECT_EQ(run.out, kBanner + kNotInstalled + kDownloading +
                           "    ▶ [2/4] Mounting installer disk image...\n"
                           "    ▶ [3/4] Copying AnyViewer.app to /Applications...\n" +
                           c.line +
                           "    ▶ [4/4] Detaching disk image & launching...\n"
                           "    ✗ AnyViewer was not installed, so it was not launched.\n" +
                           kHelper + kOpened)
        << c.tool;
    std::vector<std::string> calls = mac.InstallCalls(mac.Folder(), false);
    if (c.tool == "codesign") {  // Gatekeeper is not asked about what failed the signature
      // Takes the Gatekeeper call out of the five expected ones, leaving curl, attach, codesign
      // and detach.
      std::erase_if(calls, [](const std::string& line) { return line.starts_with("spctl"); });
    }
    EXPECT_EQ(mac.box.CallLines(), Concat({calls, kPanes})) << c.tool;
    EXPECT_FALSE(PathExists(mac.App())) << c.tool;
    EXPECT_FALSE(PathExists(mac.Folder())) << c.tool;
  }
}

TEST(RemoteCommand, PlantedFilesAtTheOldFixedNamesAreNeitherUsedNorTouched) {
  Mac mac;
  mac.ServeImage();
  // Another local user's traps in the shared temporary folder: a link where the image used to
  // be written, and a look-alike application where the image used to be mounted.
  WriteText(mac.box.dir() + "/victim", "precious");
  // Writing the image through this link would overwrite the victim file, so its unchanged text
  // below shows that the link was not followed.
  ASSERT_EQ(
      symlink((mac.box.dir() + "/victim").c_str(), (mac.box.dir() + "/AnyViewer.dmg").c_str()), 0);
  const std::string planted = mac.box.dir() + "/AnyViewer_Mount/AnyViewer.app";
  WriteText(planted + "/Contents/MacOS/AnyViewer", "#!/bin/sh\necho owned\n");
  const RunOutcome run = mac.Remote("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(ReadText(mac.box.dir() + "/victim"), "precious");
  EXPECT_EQ(ReadText(planted + "/Contents/MacOS/AnyViewer"), "#!/bin/sh\necho owned\n");
  // The installed program is the one from the served image, not the planted script.
  EXPECT_EQ(ReadText(mac.App() + "/Contents/MacOS/AnyViewer"), "#!/bin/sh\nexit 0\n");
  for (const std::string& call : mac.box.CallLines()) {
    // The real mount point also ends in AnyViewer_Mount, but the private folder's name stands
    // before it, so a legitimate call does not contain the planted path.
    EXPECT_EQ(call.find(planted), std::string::npos) << call;
  }
}

}  // namespace
