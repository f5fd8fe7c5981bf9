#include "trellax/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::MakeDirs;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

struct RollbackFixture {
  TempDir temp;
  std::ostringstream out;
  Context ctx;
  RollbackFixture() {
    ctx.layout = MakeLayout(temp.path() + "/install", temp.path() + "/install");
    EnsureDirectories(ctx.layout);
    ctx.out = &out;
  }
  const Layout& layout() const { return ctx.layout; }
  std::string Log() const { return ReadText(ctx.layout.LogsDir + "/trellax_sentinel.log"); }
};

TEST(RollbackUpdate, RestoresTheNewestCheckpointAsAMerge) {
  RollbackFixture f;
  const std::string older = f.layout().RollbackDir + "/snapshot_20260101_090000";
  const std::string newer = f.layout().RollbackDir + "/snapshot_20260301_090000";
  WriteText(older + "/bin/trellax", "old build");
  WriteText(newer + "/bin/trellax", "checkpoint build");
  WriteText(newer + "/bin/sondrel", "agent");
  WriteText(newer + "/config/brand.json", "{\"ShopName\":\"Restored\"}");
  WriteText(newer + "/notes.txt", "ignored");
  WriteText(f.layout().BinDir + "/trellax", "current build");
  chmod((f.layout().BinDir + "/trellax").c_str(), 0755);
  WriteText(f.layout().BinDir + "/extra-tool", "installed only");
  // Entries that do not count: a file, a capital S, a link to a folder sorting last.
  WriteText(f.layout().RollbackDir + "/snapshot_20261231_file", "x");
  MakeDirs(f.layout().RollbackDir + "/Snapshot_20991231_000000/bin");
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
  EXPECT_NE(log.find("] ROLLBACK_RESTORED: Restored checkpoint from " + newer + "\n"),
            std::string::npos);
}

TEST(RollbackUpdate, ConfigOnlyCheckpointStillReportsSuccess) {
  RollbackFixture f;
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
    if (c.last_line.back() != '\n') expected += f.layout().RollbackDir + "\n";
    EXPECT_EQ(f.out.str(), expected) << c.name;
    EXPECT_EQ(f.Log(), "") << c.name;
  }
}

}  // namespace
}  // namespace trellax
