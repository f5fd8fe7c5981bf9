/*
 * Checks the reset that clears what browsers would use to reopen a locking page: saved window
 * states, Safari's session and notification files, and the crash marker in Chromium profiles,
 * followed by a flush of the name caches. Each test plants files below a sandboxed home, runs
 * ResetBrowserLockouts and looks at what is left, while FakePort records the flush. Called with a
 * home alone, the reset returns its problems; called with a set of saved paths as well, it also
 * returns the session states it kept. FindSessionStates lists those same states without removing
 * them.
 */
#include "trellax/lockout_reset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "support/fake_port.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakePort;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WriteText;

// Exact text, with no space after the colon: a profile written with one is left alone, as the
// `spaced` case below shows.
const char* const kCrashed = "\"exit_type\":\"Crashed\"";
const char* const kNormal = "\"exit_type\":\"Normal\"";

// A day long past, so that any rewrite shows in the modification time.
constexpr time_t kOldTime = 1000000000;

// A failed ASSERT leaves only this helper, not the test that called it; the test is still marked
// as failed.
void SetOldMtime(const std::string& path) {
  const timespec times[2] = {{kOldTime, 0}, {kOldTime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// EXPECT rather than ASSERT, because a fatal assertion can stand only in a function that returns
// void. On failure the caller gets the zeroed struct.
struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

// GoogleTest builds a new fixture for each test, so every test starts with its own sandbox and an
// empty list of port calls.
class LockoutResetTest : public ::testing::Test {
 protected:
  // The reset, which is expected to meet no failure.
  void Reset(const std::string& which_home) {
    const std::vector<std::string> problems = ResetBrowserLockouts(port, which_home);
    // The message is evaluated only when the check fails, that is when the list has a first entry
    // to show.
    EXPECT_TRUE(problems.empty()) << problems.front();
  }

  // Takes a path without a leading slash.
  std::string Path(const std::string& relative) const { return box.home() + "/" + relative; }
  std::string State(const std::string& name) const {
    return Path("Library/Saved Application State/" + name);
  }

  Sandbox box;
  FakePort port;
};

TEST_F(LockoutResetTest, RemovesTheSavedStatesOfTheEightBrowsersAndNothingElse) {
  // Ten names for eight browsers, since Safari and Chrome appear with two editions each. What
  // stands between the browser's identifier and .savedState may vary, as in Chrome.canary or
  // edgemac.Beta.
  const char* const removed[] = {
      "com.apple.Safari.savedState",
      "com.apple.SafariTechnologyPreview.savedState",  // a preview edition
      "com.google.Chrome.savedState",
      "com.google.Chrome.canary.savedState",
      "com.microsoft.edgemac.Beta.savedState",
      "org.mozilla.firefox.savedState",
      "com.brave.Browser.savedState",
      "company.thebrowser.Browser.savedState",
      "com.operasoftware.Opera.savedState",
      "com.vivaldi.Vivaldi.savedState",
  };
  const char* const kept[] = {
      "com.apple.Terminal.savedState",
      "com.apple.Safari.plist",           // does not end in .savedState
      "com.apple.Safari.savedState.bak",  // continues after .savedState
      "Com.apple.Safari.savedState",      // letter case differs
      "com.google.ChromeHelper.savedStateX",
  };
  // Each state is a folder with a file in it, so the removal has to take the contents along.
  for (const char* name : removed) WriteText(State(name) + "/windows.plist", "w");
  // A match that is a plain file goes too.
  WriteText(State("com.vivaldi.VivaldiSnapshot.savedState"), "file");
  for (const char* name : kept) WriteText(State(name) + "/windows.plist", "w");
  // A matching link goes, the folder it points to stays.
  WriteText(Path("elsewhere/keep.txt"), "keep");
  // symlink makes no parent folders, so this has to follow the writes above that created the saved
  // state folder.
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), State("org.mozilla.firefox.dev.savedState").c_str()),
            0);

  Reset(box.home());

  for (const char* name : removed) EXPECT_FALSE(PathExists(State(name))) << name;
  EXPECT_FALSE(PathExists(State("com.vivaldi.VivaldiSnapshot.savedState")));
  EXPECT_FALSE(PathExists(State("org.mozilla.firefox.dev.savedState")));
  EXPECT_EQ(ReadText(Path("elsewhere/keep.txt")), "keep");
  // Looks for the file inside, so a folder that was emptied but left standing would fail too.
  for (const char* name : kept) EXPECT_TRUE(PathExists(State(name) + "/windows.plist")) << name;
}

TEST_F(LockoutResetTest, RemovesSafarisSessionAndNotificationFiles) {
  // Safari has a second saved state folder inside its container. Only Safari's own entry may go
  // from there; Terminal's stays.
  const std::string sandboxed =
      "Library/Containers/com.apple.Safari/Data/Library/Saved Application State/";
  WriteText(Path("Library/Safari/LastSession.plist"), "session");
  WriteText(Path("Library/Safari/UserNotificationPermissions.plist"), "permissions");
  // Shows that Library/Safari is not cleared as a whole: only the two named files go.
  WriteText(Path("Library/Safari/History.db"), "history");
  WriteText(Path(sandboxed + "com.apple.Safari.savedState/data.data"), "state");
  WriteText(Path(sandboxed + "com.apple.Terminal.savedState/data.data"), "other");

  Reset(box.home());

  EXPECT_FALSE(PathExists(Path("Library/Safari/LastSession.plist")));
  EXPECT_FALSE(PathExists(Path("Library/Safari/UserNotificationPermissions.plist")));
  EXPECT_EQ(ReadText(Path("Library/Safari/History.db")), "history");
  EXPECT_FALSE(PathExists(Path(sandboxed + "com.apple.Safari.savedState")));
  EXPECT_TRUE(PathExists(Path(sandboxed + "com.apple.Terminal.savedState/data.data")));
}

TEST_F(LockoutResetTest, MarksCrashedChromiumProfilesAsExitedNormally) {
  struct Case {
    std::string file;
    std::string before;
    std::string after;  // equal to `before` when the file must not be written at all
  };
  // Only the exit_type pair changes; the profile that happens to be named "Crashed" keeps its
  // name.
  const std::string once = std::string("{\"profile\":{") + kCrashed + ",\"name\":\"Crashed\"}}";
  // Both markers must be replaced, and the final newline must survive.
  const std::string twice = std::string("{\"a\":{") + kCrashed + "},\"b\":{" + kCrashed + "}}\n";
  const std::string spaced = "{\"profile\":{\"exit_type\": \"Crashed\"}}";
  // Here "Crashed" belongs to another key, so there is nothing to replace.
  const std::string absent = "{\"profile\":{\"exit_type\":\"Normal\",\"x\":\"Crashed\"}}";
  const std::string chrome = "Library/Application Support/Google/Chrome/";
  const std::string edge = "Library/Application Support/Microsoft Edge/";
  const std::string brave = "Library/Application Support/BraveSoftware/Brave-Browser/";
  // The files that match are called Preferences and lie exactly one visible folder below the
  // Chrome, Edge or Brave folder. A hidden folder, a deeper level, another file name or another
  // browser falls outside, even with the marker in the text.
  const Case cases[] = {
      {chrome + "Default/Preferences", once,
       std::string("{\"profile\":{") + kNormal + ",\"name\":\"Crashed\"}}"},
      {chrome + "Profile 1/Preferences", twice,
       std::string("{\"a\":{") + kNormal + "},\"b\":{" + kNormal + "}}\n"},
      {chrome + "Profile 2/Preferences", spaced, spaced},
      {chrome + "Profile 3/Preferences", absent, absent},
      {edge + "Default/Preferences", once,
       std::string("{\"profile\":{") + kNormal + ",\"name\":\"Crashed\"}}"},
      {brave + "Default/Preferences", twice,
       std::string("{\"a\":{") + kNormal + "},\"b\":{" + kNormal + "}}\n"},
      // Outside the three patterns: never touched.
      {chrome + "Local State", once, once},
      {chrome + "Default/Preferences.bak", once, once},
      {chrome + ".hidden/Preferences", once, once},
      {chrome + "Default/Nested/Preferences", once, once},
      {"Library/Application Support/com.operasoftware.Opera/Preferences", once, once},
      {"Library/Application Support/Vivaldi/Default/Preferences", once, once},
      {"Library/Application Support/Arc/User Data/Default/Preferences", once, once},
      {"Library/Application Support/Firefox/Profiles/x.default/prefs.js", once, once},
  };
  for (const Case& c : cases) {
    WriteText(Path(c.file), c.before);
    // Has to come after the write, which would set the time to now.
    SetOldMtime(Path(c.file));
  }
  // The rewritten file keeps its permission bits.
  chmod(Path(chrome + "Default/Preferences").c_str(), 0600);
  // Taken before the reset, to tell a replaced file from one written in place.
  const ino_t before = StatOf(Path(chrome + "Default/Preferences")).st_ino;
  // An unreadable match (a folder) is passed over.
  MakeDirs(Path(edge + "Broken/Preferences"));

  Reset(box.home());

  for (const Case& c : cases) {
    EXPECT_EQ(ReadText(Path(c.file)), c.after) << c.file;
    // The time must move for exactly the files whose text changes. A write that put the same bytes
    // back would leave the text equal but still fail here.
    const bool rewritten = c.after != c.before;
    EXPECT_EQ(StatOf(Path(c.file)).st_mtim.tv_sec != kOldTime, rewritten) << c.file;
  }
  // The mask takes in setuid, setgid and the sticky bit besides the nine permission bits.
  EXPECT_EQ(StatOf(Path(chrome + "Default/Preferences")).st_mode & 07777, 0600u);
  // Replaced by a new file, never rewritten in place: a reader sees the old or the new whole.
  EXPECT_NE(StatOf(Path(chrome + "Default/Preferences")).st_ino, before);
}

TEST_F(LockoutResetTest, WhatCannotBeRemovedIsReturnedAndTheRestIsStillReset) {
  // A folder where Safari's session file belongs: it cannot go the way a file goes.
  WriteText(Path("Library/Safari/LastSession.plist/inside"), "x");
  WriteText(State("com.google.Chrome.savedState/windows.plist"), "w");
  std::vector<std::string> problems;
  problems = ResetBrowserLockouts(port, box.home());
  // ASSERT, because the next line indexes the list.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "remove " + Path("Library/Safari/LastSession.plist") + ": directory not empty");
  EXPECT_FALSE(PathExists(State("com.google.Chrome.savedState")));
  // The flush still runs after a removal has failed.
  EXPECT_EQ(port.calls, std::vector<std::string>{"FlushNameCaches"});
}

TEST_F(LockoutResetTest, FindsEachSessionStateWithItsBrowserInTheOrderOfRemoval) {
  const std::string sandboxed =
      "Library/Containers/com.apple.Safari/Data/Library/Saved Application State/";
  // Planted out of order on purpose: the result must follow the reset's own order of browsers, not
  // the order of creation. Terminal's state and the notification permissions must not be listed at
  // all.
  WriteText(State("com.vivaldi.Vivaldi.savedState/w"), "w");
  WriteText(State("com.apple.SafariTechnologyPreview.savedState/w"), "w");
  WriteText(State("com.apple.Safari.savedState/w"), "w");
  WriteText(State("company.thebrowser.Browser.savedState/w"), "w");
  WriteText(State("com.apple.Terminal.savedState/w"), "w");
  WriteText(Path("Library/Safari/LastSession.plist"), "session");
  WriteText(Path("Library/Safari/UserNotificationPermissions.plist"), "permissions");
  WriteText(Path(sandboxed + "com.apple.Safari.savedState/data.data"), "state");

  // A comparable copy of a SessionState, so that whole entries can be checked at once. `tree` is
  // true for the states planted as folders and false for LastSession.plist, a single file.
  struct Found {
    std::string path;
    std::string browser;
    std::string name;
    bool tree;
    bool operator==(const Found&) const = default;
  };
  std::vector<Found> found;
  for (const SessionState& state : FindSessionStates(box.home())) {
    found.push_back({state.path, std::string(state.browser), state.name, state.tree});
  }
  // Safari's sandboxed state gets a name of its own beside the other Safari saved state.
  const std::vector<Found> want = {
      {State("com.apple.Safari.savedState"), "Safari", "com.apple.Safari.savedState", true},
      {State("com.apple.SafariTechnologyPreview.savedState"), "Safari",
       "com.apple.SafariTechnologyPreview.savedState", true},
      {State("company.thebrowser.Browser.savedState"), "Arc",
       "company.thebrowser.Browser.savedState", true},
      {State("com.vivaldi.Vivaldi.savedState"), "Vivaldi", "com.vivaldi.Vivaldi.savedState", true},
      {Path("Library/Safari/LastSession.plist"), "Safari", "LastSession.plist", false},
      {Path(sandboxed + "com.apple.Safari.savedState"), "Safari",
       "com.apple.Safari.savedState (container)", true},
  };
  // Stops on a different length, so that the loop below never indexes past the end of `found`.
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(found[i], want[i]) << i << ": " << found[i].path;
  }
  EXPECT_TRUE(FindSessionStates("").empty());
}

// The panic's reset removes only the session state its rescue vault saved; everything else it
// does as always.
TEST_F(LockoutResetTest, SessionStateNotSavedIsKeptAndReturned) {
  const std::string chrome_prefs = "Library/Application Support/Google/Chrome/Default/Preferences";
  WriteText(State("com.apple.Safari.savedState/w"), "safari");
  WriteText(State("com.google.Chrome.savedState/w"), "chrome");
  WriteText(State("com.brave.Browser.savedState/w"), "brave");
  WriteText(Path("Library/Safari/LastSession.plist"), "session");
  WriteText(Path("Library/Safari/UserNotificationPermissions.plist"), "permissions");
  WriteText(Path(chrome_prefs), kCrashed);
  // Holds full paths, matched against the path of each state. Chrome's state and Safari's session
  // file are in it and may go; the states of Safari and Brave are not and must stay.
  const std::set<std::string> saved = {State("com.google.Chrome.savedState"),
                                       Path("Library/Safari/LastSession.plist")};

  const LockoutReset reset = ResetBrowserLockouts(port, box.home(), saved);

  EXPECT_TRUE(reset.problems.empty()) << reset.problems.front();
  std::vector<std::string> kept;
  for (const SessionState& state : reset.kept) kept.push_back(state.path);
  // The kept states come in the order of removal, Safari before Brave.
  EXPECT_EQ(kept, (std::vector<std::string>{State("com.apple.Safari.savedState"),
                                            State("com.brave.Browser.savedState")}));
  EXPECT_EQ(ReadText(State("com.apple.Safari.savedState/w")), "safari");
  EXPECT_EQ(ReadText(State("com.brave.Browser.savedState/w")), "brave");
  EXPECT_FALSE(PathExists(State("com.google.Chrome.savedState")));
  EXPECT_FALSE(PathExists(Path("Library/Safari/LastSession.plist")));
  // Permissions hold no tabs, and the crash marker loses none: both are reset as always.
  EXPECT_FALSE(PathExists(Path("Library/Safari/UserNotificationPermissions.plist")));
  EXPECT_EQ(ReadText(Path(chrome_prefs)), kNormal);
  EXPECT_EQ(port.calls, std::vector<std::string>{"FlushNameCaches"});

  // Nothing saved: nothing of the session state goes.
  const LockoutReset none = ResetBrowserLockouts(port, box.home(), {});
  // The first reset left two states, and both are kept again: an empty set means that nothing was
  // saved, not that everything may go.
  EXPECT_EQ(none.kept.size(), 2u);
  EXPECT_TRUE(PathExists(State("com.apple.Safari.savedState/w")));
  EXPECT_TRUE(PathExists(State("com.brave.Browser.savedState/w")));
}

TEST_F(LockoutResetTest, FlushesTheDnsCachesLast) {
  // The home exists but holds nothing to reset; the caches are flushed all the same, once.
  MakeDirs(box.home());
  Reset(box.home());
  EXPECT_EQ(port.calls, std::vector<std::string>{"FlushNameCaches"});
}

TEST_F(LockoutResetTest, WithoutHomeNothingHappens) {
  WriteText(State("com.apple.Safari.savedState/windows.plist"), "w");
  WriteText(Path("Library/Safari/LastSession.plist"), "session");
  // Put in front of "/Library", an empty home would name the machine's own folder, so the reset
  // must stop before it touches a file or the caches.
  Reset("");
  EXPECT_TRUE(port.calls.empty());
  EXPECT_TRUE(PathExists(State("com.apple.Safari.savedState/windows.plist")));
  EXPECT_TRUE(PathExists(Path("Library/Safari/LastSession.plist")));
}

TEST_F(LockoutResetTest, AHomeNameWithGlobCharactersIsTakenLiterally) {
  // Read as a pattern, * would match the X and [home] the single letter h, so "weXrd h" would
  // match while the folder really called "we*rd [home]" would not. The wrong home would be reset
  // and the right one left.
  const std::string odd = box.home() + "/we*rd [home]";
  const std::string decoy = box.home() + "/weXrd h";  // what a pattern reading would match
  for (const std::string& h : {odd, decoy}) {
    WriteText(h + "/Library/Saved Application State/com.apple.Safari.savedState/w", "w");
    WriteText(h + "/Library/Application Support/Google/Chrome/Default/Preferences", kCrashed);
  }
  Reset(odd);
  EXPECT_FALSE(PathExists(odd + "/Library/Saved Application State/com.apple.Safari.savedState"));
  EXPECT_EQ(ReadText(odd + "/Library/Application Support/Google/Chrome/Default/Preferences"),
            kNormal);
  EXPECT_TRUE(PathExists(decoy + "/Library/Saved Application State/com.apple.Safari.savedState"));
  EXPECT_EQ(ReadText(decoy + "/Library/Application Support/Google/Chrome/Default/Preferences"),
            kCrashed);
}

}  // namespace
}  // namespace trellax
