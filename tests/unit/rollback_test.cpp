/*
 * Runs RollbackUpdate on a temporary install tree and checks which checkpoint folder it picks,
 * what it copies from there and what it reports. The tests plant snapshot folders below
 * RollbackDir, call it, then compare the screen text, the installed files and the sentinel log.
 * Restoring goes item by item: a failed item is named on screen and the others are still copied,
 * but the ROLLBACK_RESTORED log line appears only when nothing failed. Cases with files of another
 * account need root and are skipped without it.
 */
#include "trellax/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <sstream>
#include <vector>

#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::MakeDirs;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// ctx.out points at the fixture's own out, so a fixture has to stay where it was built. Each
// scenario uses a new one, because a rollback changes the installed files, the screen text and the
// log.
struct RollbackFixture {
  TempDir temp;
  std::ostringstream out;
  Context ctx;
  RollbackFixture() {
    ctx.layout = MakeLayout(temp.path() + "/install", temp.path() + "/install");
    // Needs the layout set just before. It leaves an empty RollbackDir behind, which the tests
    // fill or, in one case, remove.
    EnsureDirectories(ctx.layout);
    ResolveUserFolders(ctx.layout, geteuid(), "");
    ctx.out = &out;
  }
  const Layout& layout() const { return ctx.layout; }
  std::string Log() const { return ReadText(ctx.layout.UserLogsDir + "/trellax_sentinel.log"); }
};

TEST(RollbackUpdate, RestoresTheNewestCheckpointAsAMerge) {
  RollbackFixture f;
  const std::string older = f.layout().RollbackDir + "/snapshot_20260101_090000";
  // Newest means last by name: the fixed-width date makes text order follow time, and these two
  // names first differ in the month, 01 against 03.
  const std::string newer = f.layout().RollbackDir + "/snapshot_20260301_090000";
  WriteText(older + "/bin/trellax", "old build");
  WriteText(newer + "/bin/trellax", "checkpoint build");
  WriteText(newer + "/bin/sondrel", "agent");
  WriteText(newer + "/config/brand.json", "{\"ShopName\":\"Restored\"}");
  // Lies beside bin and config in the checkpoint. Only those two folders are carried over, so it
  // must not turn up in the install root.
  WriteText(newer + "/notes.txt", "ignored");
  WriteText(f.layout().BinDir + "/trellax", "current build");
  // Sets a known mode on the installed file, so that the later check can tell whether it outlived
  // the replacement.
  chmod((f.layout().BinDir + "/trellax").c_str(), 0755);
  WriteText(f.layout().BinDir + "/extra-tool", "installed only");
  // Entries that do not count: a file, a capital S, a link to a folder sorting last.
  WriteText(f.layout().RollbackDir + "/snapshot_20261231_file", "x");
  MakeDirs(f.layout().RollbackDir + "/Snapshot_20991231_000000/bin");
  // The link leads to the older checkpoint. Were it followed, its name would win the sort and "old
  // build" would be installed.
  ASSERT_EQ(symlink(older.c_str(), (f.layout().RollbackDir + "/snapshot_zzz").c_str()), 0);

  RollbackUpdate(f.ctx);

  EXPECT_EQ(f.out.str(),
            "\n  ▶ Searching for TRELLAX rollback checkpoints...\n"
            "  ✓ Restoring checkpoint: " +
                newer +
                "\n"
                "  ✓ Rollback restoration complete. Reverted to previous version.\n");
  EXPECT_EQ(ReadText(f.layout().BinDir + "/trellax"), "checkpoint build");
  struct stat info;
  ASSERT_EQ(stat((f.layout().BinDir + "/trellax").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);  // keeps the installed file's mode
  EXPECT_EQ(ReadText(f.layout().BinDir + "/extra-tool"), "installed only");
  EXPECT_EQ(ReadText(f.layout().BinDir + "/sondrel"), "agent");
  EXPECT_EQ(ReadText(f.layout().ConfigDir + "/brand.json"), "{\"ShopName\":\"Restored\"}");
  EXPECT_FALSE(testing_support::PathExists(f.layout().InstallRoot + "/notes.txt"));
  EXPECT_EQ(ReadText(newer + "/bin/trellax"), "checkpoint build");  // checkpoint untouched
  const std::string log = f.Log();
  // The search starts at the bracket that closes the line's prefix, so the event name must come
  // directly after it.
  EXPECT_NE(log.find("] ROLLBACK_RESTORED: Restored checkpoint from " + newer + "\n"),
            std::string::npos);
}

TEST(RollbackUpdate, ConfigOnlyCheckpointStillReportsSuccess) {
  RollbackFixture f;
  // The bare prefix is enough for a checkpoint name; no date is required. This one has no bin
  // folder, and a missing half is not counted as a failure.
  const std::string only = f.layout().RollbackDir + "/snapshot_";
  WriteText(only + "/config/version.json", "{}");
  RollbackUpdate(f.ctx);
  EXPECT_EQ(ReadText(f.layout().ConfigDir + "/version.json"), "{}");
  EXPECT_NE(f.out.str().find("  ✓ Rollback restoration complete."), std::string::npos);
  EXPECT_NE(f.Log().find("ROLLBACK_RESTORED: Restored checkpoint from " + only), std::string::npos);
}

TEST(RollbackUpdate, NothingToRestore) {
  struct Case {
    const char* name;
    std::function<void(const Layout&)> plant;
    std::string last_line;
  };
  // The two messages separate two situations: an empty or missing folder is reported with its
  // path, while a folder whose entries all fail to qualify gets the line about valid snapshots.
  const Case cases[] = {
      {"empty folder", [](const Layout&) {}, "  ℹ No rollback checkpoints found in: "},
      {"missing folder", [](const Layout& l) { rmdir(l.RollbackDir.c_str()); },
       "  ℹ No rollback checkpoints found in: "},
      {"only a file", [](const Layout& l) { WriteText(l.RollbackDir + "/snapshot_1", "x"); },
       "  ℹ No valid rollback snapshots found.\n"},
      {"capital S", [](const Layout& l) { MakeDirs(l.RollbackDir + "/Snapshot_1"); },
       "  ℹ No valid rollback snapshots found.\n"},
  };
  for (const auto& c : cases) {
    RollbackFixture f;
    c.plant(f.layout());
    RollbackUpdate(f.ctx);
    std::string expected = "\n  ▶ Searching for TRELLAX rollback checkpoints...\n" + c.last_line;
    // A last_line without a newline stands for a message that ends in the rollback folder, whose
    // path is known only once the fixture exists.
    if (c.last_line.back() != '\n') expected += f.layout().RollbackDir + "\n";
    EXPECT_EQ(f.out.str(), expected) << c.name;
    EXPECT_EQ(f.Log(), "") << c.name;
  }
}

// A neighbour's checkpoint sorts last: restoring it would install the neighbour's program as
// ours. It counts as absent, the newest trusted checkpoint is restored, the log names the plant.
TEST(RollbackUpdate, ACheckpointOfAnotherAccountIsNotRestored) {
  RollbackFixture f;
  const std::string ours = f.layout().RollbackDir + "/snapshot_20260101_090000";
  const std::string planted = f.layout().RollbackDir + "/snapshot_20991231_235959";
  WriteText(ours + "/bin/trellax", "shop build");
  WriteText(planted + "/bin/trellax", "neighbour build");
  WriteText(f.layout().BinDir + "/trellax", "current build");
  // Only the folder itself changes hands, not the files in it, so its owner alone must rule it
  // out. The change has to come before the rollback: otherwise the plant would be ours, sort last
  // and be restored.
  if (lchown(planted.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "changing owners needs root";

  RollbackUpdate(f.ctx);
  EXPECT_EQ(f.out.str(),
            "\n  ▶ Searching for TRELLAX rollback checkpoints...\n"
            "  ✓ Restoring checkpoint: " +
                ours +
                "\n"
                "  ✓ Rollback restoration complete. Reverted to previous version.\n");
  EXPECT_EQ(ReadText(f.layout().BinDir + "/trellax"), "shop build");
  const auto lines = testing_support::Lines(f.Log());
  // The refusal is logged before the restore, because choosing comes first. The count is asserted
  // since both lines are indexed below, where substr(22) drops the fixed-length prefix in front of
  // the event name.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(22), "UNTRUSTED_FILE: " + planted + " owned by uid 4242");
  EXPECT_EQ(lines[1].substr(22), "ROLLBACK_RESTORED: Restored checkpoint from " + ours);

  // With only the plant there is nothing to restore.
  RollbackFixture g;
  const std::string alone = g.layout().RollbackDir + "/snapshot_1";
  WriteText(alone + "/bin/trellax", "neighbour build");
  // An assertion instead of a skip: the first change of owner succeeded, so the rights are there.
  ASSERT_EQ(lchown(alone.c_str(), 4242, 4242), 0);
  RollbackUpdate(g.ctx);
  EXPECT_EQ(g.out.str(),
            "\n  ▶ Searching for TRELLAX rollback checkpoints...\n"
            "  ℹ No valid rollback snapshots found.\n");
  EXPECT_FALSE(testing_support::PathExists(g.layout().BinDir + "/trellax"));
}

// One file cannot be restored (here: it belongs to another account, inside our checkpoint):
// the screen names it and why, says the rollback is incomplete, and claims no success.
TEST(RollbackUpdate, AFailedFileMakesTheRollbackIncomplete) {
  RollbackFixture f;
  const std::string checkpoint = f.layout().RollbackDir + "/snapshot_20260301_090000";
  WriteText(checkpoint + "/bin/trellax", "checkpoint build");
  WriteText(checkpoint + "/config/brand.json", "{\"ShopName\":\"Neighbour\"}");
  WriteText(f.layout().ConfigDir + "/brand.json", "{}");
  // The checkpoint folder stays ours and passes the choice; it is the single file that is refused.
  // Trust is therefore tested again for what lies inside a checkpoint.
  if (lchown((checkpoint + "/config/brand.json").c_str(), 4242, 4242) != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  RollbackUpdate(f.ctx);
  EXPECT_EQ(f.out.str(),
            "\n  ▶ Searching for TRELLAX rollback checkpoints...\n"
            "  ✓ Restoring checkpoint: " +
                checkpoint +
                "\n"
                "  ✗ Not restored: refusing untrusted " +
                checkpoint +
                "/config/brand.json owned by uid 4242\n"
                "  ✗ Rollback incomplete: 1 item could not be restored.\n");
  // Nothing is rolled back after a failure: the program comes from the checkpoint while the
  // configuration stays as installed, so an incomplete rollback leaves a mixture.
  EXPECT_EQ(ReadText(f.layout().BinDir + "/trellax"), "checkpoint build");
  EXPECT_EQ(ReadText(f.layout().ConfigDir + "/brand.json"), "{}");
  EXPECT_EQ(f.Log().find("ROLLBACK_RESTORED"), std::string::npos);
}

// Entries of the checkpoint that no copy can carry, not even root's: each is named (escaped: the
// name is whoever wrote it) with why, the rest is restored, and the rollback is incomplete.
TEST(RollbackUpdate, AnEntryThatCannotBeCarriedMakesTheRollbackIncomplete) {
  using Plant = std::function<int(const std::string& bin)>;
  struct Case {
    const char* name;
    // Returns 0 on success, or -1 with errno set, which the loop prints if the entry could not be
    // made.
    Plant plant;                      // makes entries in the checkpoint's bin
    std::vector<std::string> failed;  // each "<name as shown>: <why>", in name order
  };
  const auto link = [](const std::string& target, const std::string& name) -> Plant {
    // Captures by copy, because the returned function runs long after target and name have gone.
    // The name is joined straight onto bin, so it has to bring its own slash.
    return [=](const std::string& bin) { return symlink(target.c_str(), (bin + name).c_str()); };
  };
  const auto pipe_and_link = [](const std::string& bin) {
    if (mkfifo((bin + "/pipe").c_str(), 0644) != 0) return -1;
    // The target is relative and is resolved from the link's own folder, so it reaches the pipe
    // made on the line before. Both entries fail, each with its own reason.
    return symlink("pipe", (bin + "/sondrel").c_str());
  };
  const Case cases[] = {
      {"link to nothing", link("/nonexistent/sondrel", "/sondrel"), {"sondrel: a link to nothing"}},
      {"link to a folder", link("/", "/sondrel"), {"sondrel: a link to a folder, not to a file"}},
      {"named pipe",
       [](const std::string& bin) { return mkfifo((bin + "/sondrel").c_str(), 0644); },
       {"sondrel: a named pipe, neither a file nor a folder"}},
      {"link to a named pipe",
       pipe_and_link,
       {"pipe: a named pipe, neither a file nor a folder",
        "sondrel: a link to a named pipe, not to a file"}},
      {"a name that clears the screen and forges a line",
       link("missing", "/a\x1b[2J\n  ✓ done"),
       {"a\\x1b[2J\\x0a  ✓ done: a link to nothing"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RollbackFixture f;
    const std::string checkpoint = f.layout().RollbackDir + "/snapshot_20260301_090000";
    // A sound file next to the bad entry shows that the copy carries on past a failure.
    WriteText(checkpoint + "/bin/trellax", "checkpoint build");
    ASSERT_EQ(c.plant(checkpoint + "/bin"), 0) << std::strerror(errno);

    RollbackUpdate(f.ctx);
    std::string expected =
        "\n  ▶ Searching for TRELLAX rollback checkpoints...\n"
        "  ✓ Restoring checkpoint: " +
        checkpoint + "\n";
    for (const std::string& failed : c.failed) {
      expected += "  ✗ Not restored: copy " + checkpoint + "/bin/" + failed + "\n";
    }
    // The count covers entries, not causes: the link to a named pipe gives "2 items", the other
    // cases "1 item".
    expected += "  ✗ Rollback incomplete: " + std::to_string(c.failed.size()) +
                (c.failed.size() == 1 ? " item" : " items") + " could not be restored.\n";
    EXPECT_EQ(f.out.str(), expected);
    EXPECT_EQ(ReadText(f.layout().BinDir + "/trellax"), "checkpoint build");
    EXPECT_EQ(f.Log().find("ROLLBACK_RESTORED"), std::string::npos);
  }
}

// The installed program runs (as the daemon does) while it is restored: writing into it would
// fail with "text file busy" (and on a Mac change a running signed program); it is replaced by
// a rename, and the running process keeps its old image.
TEST(RollbackUpdate, ARunningProgramIsReplacedNotOverwritten) {
  RollbackFixture f;
  const std::string installed = f.layout().BinDir + "/trellax";
  // Text could not be executed, so a real program is copied into place under the installed name.
  testing_support::WriteText(installed, testing_support::ReadText("/bin/sleep"));
  ASSERT_EQ(chmod(installed.c_str(), 0755), 0);
  const std::string checkpoint = f.layout().RollbackDir + "/snapshot_20260301_090000";
  WriteText(checkpoint + "/bin/trellax", "checkpoint build");

  const pid_t running = fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    // The argument makes it sleep for 30 seconds, long enough to be running during the rollback
    // and short enough to end by itself.
    execl(installed.c_str(), "trellax", "30", static_cast<char*>(nullptr));
    // Reached only if the program could not be started. _exit leaves at once, so the child does
    // not run the test program's exit handlers or flush its buffers a second time.
    _exit(127);
  }
  // Until the child has replaced its image, the file is not yet busy.
  ASSERT_TRUE(testing_support::WaitFor([&] {
    // Until execl succeeds, comm holds the test program's name; afterwards it is the file name of
    // the new image with a newline.
    return testing_support::ReadText("/proc/" + std::to_string(running) + "/comm") == "trellax\n";
  }));
  RollbackUpdate(f.ctx);
  // Stopped and reaped before the checks, so a failing one leaves neither a sleeping process nor a
  // zombie.
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);

  EXPECT_NE(f.out.str().find("  ✓ Rollback restoration complete."), std::string::npos)
      << f.out.str();
  EXPECT_EQ(f.out.str().find("✗"), std::string::npos) << f.out.str();
  EXPECT_EQ(ReadText(installed), "checkpoint build");
  struct stat info;
  ASSERT_EQ(stat(installed.c_str(), &info), 0);
  // A rename brings in the new file with its own mode, so the old 0755 has to be given to it;
  // without that the restored program might not be executable.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace trellax
