// The shared tree as a hostile neighbour leaves it: entries of another account, links planted
// where files go, folders swapped for links while we work.
#include "common/sharedtree.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/escape.h"
#include "common/fsutil.h"
#include "support/sandbox.h"

namespace {

using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// An account nobody on the test machine has: the owner of every plant.
constexpr uid_t kNeighbour = 4242;

// Hands `path` (itself, not what a link leads to) to the neighbour; only root may do that.
bool Plant(const std::string& path) { return lchown(path.c_str(), kNeighbour, kNeighbour) == 0; }

#define PLANT_OR_SKIP(path) \
  if (!Plant(path)) GTEST_SKIP() << "changing owners needs root"

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(SharedTreeTrust, OwnerAndWriteBitsDecide) {
  TempDir temp;
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    bool neighbour_owns;
    bool trusted;
    bool writable_by_others;
  };
  const Case cases[] = {
      {"own file", false, 0644, false, true, false},
      {"own file writable by group", false, 0664, false, false, true},
      {"own file writable by all", false, 0666, false, false, true},
      {"neighbour's file", false, 0644, true, false, false},
      {"own folder", true, 0755, false, true, false},
      {"folder writable by all", true, 0777, false, false, true},
      {"sticky folder writable by all", true, 01777, false, true, false},
      {"neighbour's sticky folder", true, 01777, true, false, false},
  };
  for (const Case& c : cases) {
    const std::string path = temp.path() + "/" + c.name;
    if (c.folder) {
      MakeDirs(path);
    } else {
      WriteText(path, "x");
    }
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.neighbour_owns) PLANT_OR_SKIP(path);
    std::optional<sharedtree::Untrusted> why;
    const auto opened = sharedtree::OpenTrusted(path, &why);
    EXPECT_EQ(opened.ok(), c.trusted) << c.name;
    EXPECT_EQ(why.has_value(), !c.trusted) << c.name;
    if (why) {
      EXPECT_EQ(why->path, path) << c.name;
      EXPECT_EQ(why->owner, c.neighbour_owns ? kNeighbour : geteuid()) << c.name;
      EXPECT_EQ(why->writable_by_others, c.writable_by_others) << c.name;
    }
  }
  EXPECT_EQ(sharedtree::Describe({"/x/brand.json", kNeighbour, false}),
            "/x/brand.json owned by uid 4242");
  EXPECT_EQ(sharedtree::Describe({"/x", 0, true}), "/x owned by uid 0, writable by others");
}

TEST(SharedTreeTrust, EveryFolderAboveCountsAndLinksLeadOnlyWhenTheirOwnerIsTrusted) {
  TempDir temp;
  const std::string tree = temp.path() + "/Tools";
  WriteText(tree + "/TRELLAX/config/brand.json", "{}");
  WriteText(temp.path() + "/elsewhere/brand.json", "{\"ShopName\":\"Linked\"}");
  EXPECT_EQ(sharedtree::ReadTrusted(tree + "/TRELLAX/config/brand.json").value, "{}");

  // Our own link is followed and the place it leads to checked in turn.
  ASSERT_EQ(symlink((temp.path() + "/elsewhere/brand.json").c_str(),
                    (tree + "/TRELLAX/config/linked.json").c_str()),
            0);
  EXPECT_EQ(sharedtree::ReadTrusted(tree + "/TRELLAX/config/linked.json").value,
            "{\"ShopName\":\"Linked\"}");

  // The neighbour's link is not, whatever it leads to.
  PLANT_OR_SKIP(tree + "/TRELLAX/config/linked.json");
  std::optional<sharedtree::Untrusted> why;
  EXPECT_FALSE(sharedtree::ReadTrusted(tree + "/TRELLAX/config/linked.json", &why).ok());
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->path, tree + "/TRELLAX/config/linked.json");

  // A tree made by the neighbour taints everything below it.
  PLANT_OR_SKIP(tree);
  why.reset();
  EXPECT_FALSE(sharedtree::ReadTrusted(tree + "/TRELLAX/config/brand.json", &why).ok());
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->path, tree);
  EXPECT_EQ(why->owner, kNeighbour);
}

TEST(SharedTreeWrite, RefusesAForeignTreeAndCreatesNothingInIt) {
  TempDir temp;
  const std::string tree = temp.path() + "/Tools";
  MakeDirs(tree);
  PLANT_OR_SKIP(tree);
  std::optional<sharedtree::Untrusted> why;
  const auto folder = sharedtree::OpenFolder(tree + "/TRELLAX/logs", true, 0755, &why);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(*folder.error, "refusing untrusted " + tree + " owned by uid 4242");
  EXPECT_FALSE(PathExists(tree + "/TRELLAX"));
  EXPECT_TRUE(sharedtree::WriteFileAtomic(tree + "/x", "data").has_value());
  EXPECT_TRUE(sharedtree::AppendFile(tree + "/x", "data").has_value());
  EXPECT_FALSE(PathExists(tree + "/x"));
}

TEST(SharedTreeWrite, CreatesMissingFoldersAndNeverWritesThroughALink) {
  TempDir temp;
  const std::string logs = temp.path() + "/Tools/TRELLAX/logs";
  ASSERT_TRUE(sharedtree::OpenFolder(logs, true, 0755).ok());
  EXPECT_TRUE(fsutil::IsDirNoFollow(logs));

  // A log pointed at a file that does not exist yet (a shell start-up file, say) and at one
  // that does: neither is created nor changed.
  const std::string victim = temp.path() + "/victim";
  const std::string absent = temp.path() + "/absent";
  WriteText(victim, "untouched");
  ASSERT_EQ(symlink(victim.c_str(), (logs + "/a.log").c_str()), 0);
  ASSERT_EQ(symlink(absent.c_str(), (logs + "/b.log").c_str()), 0);
  EXPECT_TRUE(sharedtree::AppendFile(logs + "/a.log", "line\n").has_value());
  EXPECT_TRUE(sharedtree::AppendFile(logs + "/b.log", "line\n").has_value());
  EXPECT_EQ(ReadText(victim), "untouched");
  EXPECT_FALSE(PathExists(absent));

  // A replacement puts a file where the link was; the link's target stays as it was.
  ASSERT_FALSE(sharedtree::WriteFileAtomic(logs + "/a.log", "new\n"));
  EXPECT_EQ(ReadText(victim), "untouched");
  EXPECT_EQ(ReadText(logs + "/a.log"), "new\n");
  EXPECT_FALSE(fsutil::IsDirNoFollow(logs + "/a.log"));

  ASSERT_FALSE(sharedtree::AppendFile(logs + "/c.log", "one\n"));
  ASSERT_FALSE(sharedtree::AppendFile(logs + "/c.log", "two\n"));
  EXPECT_EQ(ReadText(logs + "/c.log"), "one\ntwo\n");
}

TEST(SharedTreeWrite, NewFoldersAreNeverExistingOnesAndTakeTheFirstFreeSuffix) {
  TempDir temp;
  const std::string vault = temp.path() + "/vault";
  // The parent is the account's folder, made private elsewhere: never made here.
  EXPECT_FALSE(sharedtree::MakeNewFolder(vault, "20260314_090507", 0700).ok());
  EXPECT_FALSE(PathExists(vault));
  MakeDirs(vault);
  const auto first = sharedtree::MakeNewFolder(vault, "20260314_090507", 0700);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value.path, vault + "/20260314_090507");
  EXPECT_EQ(ModeOf(first.value.path), 0700u);
  // Taken by a link to elsewhere and by a plain file: both are passed over, never used.
  MakeDirs(temp.path() + "/elsewhere");
  ASSERT_EQ(symlink((temp.path() + "/elsewhere").c_str(), (vault + "/20260314_090507-2").c_str()),
            0);
  WriteText(vault + "/20260314_090507-3", "file");
  const auto next = sharedtree::MakeNewFolder(vault, "20260314_090507", 0700);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next.value.path, vault + "/20260314_090507-4");
  EXPECT_TRUE(fsutil::IsDirNoFollow(next.value.path));
}

// What already stands at an account's private folder name decides whether it may be used.
TEST(SharedTreePrivateFolder, UsesOnlyTheAccountsOwnFolderAndMakesAMissingOnePrivate) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir temp;
  const std::string logs = temp.path() + "/logs";
  MakeDirs(logs);
  chmod(logs.c_str(), 01777);
  const uid_t me = geteuid();
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> plant;  // nothing planted when empty
    uid_t account;
    bool used;
    uid_t owner;  // the owner a refusal names
    bool writable_by_others;
  };
  const Case cases[] = {
      {"missing: made for the account", nullptr, kNeighbour, true, 0, false},
      {"the running user's own folder", [](const std::string& p) { MakeDirs(p); }, me, true, 0,
       false},
      {"own folder readable by others: narrowed",
       [](const std::string& p) {
         MakeDirs(p);
         chmod(p.c_str(), 0755);
       },
       me, true, 0, false},
      {"own folder writable by all",
       [](const std::string& p) {
         MakeDirs(p);
         chmod(p.c_str(), 0777);
       },
       me, false, me, true},
      {"another account's folder",
       [](const std::string& p) {
         MakeDirs(p);
         chmod(p.c_str(), 0700);
         Plant(p);
       },
       me, false, kNeighbour, false},
      {"another account's file",
       [](const std::string& p) {
         WriteText(p, "x");
         Plant(p);
       },
       me, false, kNeighbour, false},
      {"a link of another account to a folder",
       [](const std::string& p) {
         MakeDirs(p + ".target");
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
         Plant(p);
       },
       me, false, kNeighbour, false},
      {"the running user's own link",
       [](const std::string& p) {
         MakeDirs(p + ".target");
         ASSERT_EQ(symlink((p + ".target").c_str(), p.c_str()), 0);
       },
       me, false, me, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = logs + "/" + std::to_string(++n);
    if (c.plant) c.plant(path);
    std::optional<sharedtree::Untrusted> why;
    const mode_t old_umask = umask(0);  // a loose umask must not open the folder
    const auto opened = sharedtree::OpenPrivateFolder(path, c.account, &why);
    umask(old_umask);
    EXPECT_EQ(opened.ok(), c.used) << opened.error;
    if (c.used) {
      struct stat info;
      ASSERT_EQ(lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0700u);
      EXPECT_EQ(info.st_uid, c.account);
      struct stat opened_info;
      ASSERT_EQ(fstat(opened.value.get(), &opened_info), 0);
      EXPECT_EQ(opened_info.st_ino, info.st_ino);
      EXPECT_FALSE(why.has_value());
      continue;
    }
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->path, path);
    EXPECT_EQ(why->owner, c.owner);
    EXPECT_EQ(why->writable_by_others, c.writable_by_others);
    EXPECT_EQ(*opened.error, "refusing untrusted " + sharedtree::Describe(*why));
  }

  // The shared folder itself of another account: refused, nothing made in it.
  const std::string foreign = temp.path() + "/foreign";
  MakeDirs(foreign);
  PLANT_OR_SKIP(foreign);
  std::optional<sharedtree::Untrusted> why;
  EXPECT_FALSE(sharedtree::OpenPrivateFolder(foreign + "/501", me, &why).ok());
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->path, foreign);
  EXPECT_FALSE(PathExists(foreign + "/501"));
}

// Appends go only to a regular file with one name, owned by root or the running user.
TEST(SharedTreeWrite, AppendsOnlyToTheUsersOwnFileWithOneName) {
  TempDir temp;
  const std::string logs = temp.path() + "/logs";
  MakeDirs(logs);
  const std::string victim = temp.path() + "/.zshrc";
  WriteText(victim, "export PATH\n");

  // A second name of the user's own file: a hard link planted where a log was missing.
  ASSERT_EQ(link(victim.c_str(), (logs + "/linked.log").c_str()), 0);
  const Error linked = sharedtree::AppendFile(logs + "/linked.log", "line\n");
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, "write " + logs + "/linked.log: the file has other names");
  EXPECT_EQ(ReadText(victim), "export PATH\n");

  // A pipe: refused without waiting for a reader.
  ASSERT_EQ(mkfifo((logs + "/pipe.log").c_str(), 0666), 0);
  const Error pipe = sharedtree::AppendFile(logs + "/pipe.log", "line\n");
  ASSERT_TRUE(pipe);
  EXPECT_NE(pipe->find(logs + "/pipe.log: "), std::string::npos) << *pipe;

  // A missing log is made new, then appended to.
  ASSERT_FALSE(sharedtree::AppendFile(logs + "/new.log", "one\n"));
  ASSERT_FALSE(sharedtree::AppendFile(logs + "/new.log", "two\n"));
  EXPECT_EQ(ReadText(logs + "/new.log"), "one\ntwo\n");

  // Another account's file in a folder we may write.
  WriteText(logs + "/theirs.log", "theirs\n");
  PLANT_OR_SKIP(logs + "/theirs.log");
  EXPECT_EQ(sharedtree::AppendFile(logs + "/theirs.log", "line\n").value_or(""),
            "write " + logs + "/theirs.log: owned by uid 4242");
  EXPECT_EQ(ReadText(logs + "/theirs.log"), "theirs\n");
}

TEST(SharedTreeWrite, NewFilesAreNeverExistingOnesAndTakeTheFirstFreeSuffix) {
  TempDir temp;
  const std::string logs = temp.path() + "/logs";
  MakeDirs(logs);
  const std::string victim = temp.path() + "/.zshrc";
  WriteText(victim, "export PATH\n");
  const auto first = sharedtree::WriteNewFile(logs, "report_1", ".txt", "first\n", 0644);
  ASSERT_TRUE(first.ok()) << first.error;
  EXPECT_EQ(first.value, logs + "/report_1.txt");
  // Taken by a link to the user's file and by a folder: passed over, never written through.
  ASSERT_EQ(symlink(victim.c_str(), (logs + "/report_1-2.txt").c_str()), 0);
  MakeDirs(logs + "/report_1-3.txt");
  const auto next = sharedtree::WriteNewFile(logs, "report_1", ".txt", "next\n", 0644);
  ASSERT_TRUE(next.ok()) << next.error;
  EXPECT_EQ(next.value, logs + "/report_1-4.txt");
  EXPECT_EQ(ReadText(next.value), "next\n");
  EXPECT_EQ(ReadText(first.value), "first\n");
  EXPECT_EQ(ReadText(victim), "export PATH\n");
  // A missing folder is not made.
  EXPECT_FALSE(sharedtree::WriteNewFile(logs + "/missing", "r", ".txt", "x", 0644).ok());
  EXPECT_FALSE(PathExists(logs + "/missing"));
}

TEST(AtomicWrite, EveryWriteLeavesAWholeFileAndAFailureTheOldOne) {
  TempDir temp;
  const std::string path = temp.path() + "/status.json";
  for (size_t size : {0u, 1u, 4096u, 70000u, 3u}) {
    const std::string data(size, static_cast<char>('a' + size % 26));
    ASSERT_FALSE(fsutil::WriteFileAtomic(path, data, 0644));
    EXPECT_EQ(ReadText(path), data) << size;
  }
  const std::string old = ReadText(path);

  // A file size limit makes the write of the new content fail half-way.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Error error = fsutil::WriteFileAtomic(path, std::string(100000, 'x'), 0644);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  (void)std::signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->find("write " + path + ": "), std::string::npos) << *error;
  EXPECT_EQ(ReadText(path), old);
  auto names = fsutil::ListDir(temp.path());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value.size(), 1u);  // no temporary left behind

  // The exact rule ignores the umask.
  const mode_t mask = umask(077);
  ASSERT_FALSE(fsutil::WriteFileAtomic(path, "x", 0644, fsutil::ModeRule::kExact));
  umask(mask);
  EXPECT_EQ(ModeOf(path), 0644u);
}

TEST(RemoveAll, APlantedLinkIsRemovedAsALink) {
  TempDir temp;
  const std::string outside = temp.path() + "/outside";
  WriteText(outside + "/keep.txt", "keep");
  const std::string tree = temp.path() + "/tree";
  WriteText(tree + "/a/file", "x");
  ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (tree + "/file-link").c_str()), 0);
  ASSERT_FALSE(fsutil::RemoveAll(tree));
  EXPECT_FALSE(PathExists(tree));
  EXPECT_EQ(ReadText(outside + "/keep.txt"), "keep");
}

// A neighbour swaps a folder inside the tree for a link to a folder outside it, back and forth,
// while the tree is removed: nothing outside may ever go.
TEST(RemoveAll, ASwapLoopBesideTheRemovalNeverSendsItOutside) {
  TempDir temp;
  const std::string outside = temp.path() + "/outside";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline && rounds < 400) {
    ++rounds;
    for (int i = 0; i < 20; ++i) WriteText(outside + "/f" + std::to_string(i), "keep");
    const std::string tree = temp.path() + "/tree";
    for (int i = 0; i < 20; ++i) WriteText(tree + "/sub/f" + std::to_string(i), "x");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      const std::string sub = tree + "/sub";
      const std::string aside = tree + "/aside";
      const std::string link = tree + "/link";
      while (!stop.load()) {
        // Folder out, link in; then back.
        if (rename(sub.c_str(), aside.c_str()) == 0) {
          (void)symlink(outside.c_str(), link.c_str());
          (void)rename(link.c_str(), sub.c_str());
          (void)rename(aside.c_str(), sub.c_str());
        }
      }
    });
    IgnoreError(fsutil::RemoveAll(tree),
                "the swapper may make the race fail; what counts is below");
    stop = true;
    swapper.join();
    IgnoreError(fsutil::RemoveAll(tree), "clears what the race left for the next round");
    for (int i = 0; i < 20; ++i) {
      ASSERT_EQ(ReadText(outside + "/f" + std::to_string(i)), "keep") << "round " << rounds;
    }
  }
  EXPECT_GT(rounds, 0);
}

TEST(TreeCopy, AnExclusiveCopyNeverFollowsALinkPlantedInTheTarget) {
  TempDir temp;
  WriteText(temp.path() + "/src/state/windows.plist", "session");
  WriteText(temp.path() + "/victim", "untouched");
  MakeDirs(temp.path() + "/dst/state");
  ASSERT_EQ(symlink((temp.path() + "/victim").c_str(),
                    (temp.path() + "/dst/state/windows.plist").c_str()),
            0);
  auto folder = fsutil::OpenFolder(temp.path() + "/dst");
  ASSERT_TRUE(folder.ok());
  fsutil::CopyOptions options;
  options.write = fsutil::TargetWrite::kExclusive;
  std::vector<std::string> failures;
  ASSERT_FALSE(fsutil::CopyInto(temp.path() + "/src/state", folder.value.get(), "state",
                                temp.path() + "/dst/state", options, failures));
  EXPECT_FALSE(failures.empty());  // the folder exists already: refused, nothing merged
  EXPECT_EQ(ReadText(temp.path() + "/victim"), "untouched");
}

TEST(EscapeForTerminal, ControlCharactersBecomeVisible) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, tab\tkept", "plain text, tab\tkept"},
      {"\x1b[2J\x1b[HFAKE BANNER", "\\x1b[2J\\x1b[HFAKE BANNER"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"cr\rlf\nnul" + std::string(1, '\0') + "del\x7f", "cr\\x0dlf\\x0anul\\x00del\\x7f"},
      {"Café ⚠️ — ok", "Café ⚠️ — ok"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},
      {"raw \x9b"
       "31m \xff",
       "raw \\x9b31m \\xff"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape::ForTerminal(in), want) << want;
}

TEST(EscapeForLine, TabIsEscapedTooAndTheRestAsForTheTerminal) {
  EXPECT_EQ(escape::ForLine("a\nb\tc\x1b[0m\x7f/é \xc2\x9b"),
            "a\\x0ab\\x09c\\x1b[0m\\x7f/é \\u009b");
  EXPECT_EQ(escape::ForLine("/Applications/Any Desk.app"), "/Applications/Any Desk.app");
}

}  // namespace
