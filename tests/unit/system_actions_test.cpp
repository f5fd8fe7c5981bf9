#include "trellax/system_actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_port.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

mode_t ModeOf(const std::string& path) {
  struct stat info;
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(EscapeAppleScript, BackslashesFirstThenQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\\"", "\\\\\\\""},
      {"", ""},
      {"line\nbreak\ttab", "line\nbreak\ttab"},
      {"Shop \"Fix\" C:\\", "Shop \\\"Fix\\\" C:\\\\"},
      {"Café ⚠️", "Café ⚠️"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeAppleScript(in), want) << in;
  EXPECT_EQ(escapeAppleScript("\\\"").size(), 4u);
}

TEST(MuteSystemAudio, AsksThePortAndSaysWhyItFailed) {
  testing_support::FakePort port;
  EXPECT_EQ(MuteSystemAudio(port), std::nullopt);
  port.mute_error = "execution error: Not authorized (-1743)";
  EXPECT_EQ(MuteSystemAudio(port), Error("execution error: Not authorized (-1743)"));
  EXPECT_EQ(port.calls, std::vector<std::string>(2, "MuteAudio"));
}

TEST(CopyFile, ModesAndErrors) {
  TempDir temp;
  const std::string src = temp.path() + "/src";
  const std::string dst = temp.path() + "/dst";
  WriteText(src, "data");
  chmod(src.c_str(), 0755);
  ASSERT_FALSE(copyFile(src, dst));
  EXPECT_EQ(ReadText(dst), "data");
  EXPECT_EQ(ModeOf(dst), 0644u & ~0022u);  // source modes are not carried over

  WriteText(dst, "old");
  EXPECT_TRUE(copyFile(temp.path() + "/missing", dst).has_value());
  EXPECT_EQ(ReadText(dst), "old");                      // untouched
  EXPECT_TRUE(copyFile(temp.path(), dst).has_value());  // a folder cannot be read
  EXPECT_TRUE(copyFile(src, temp.path() + "/no/parent/file").has_value());
}

TEST(CopyFile, FollowsALinkAtTheTarget) {
  TempDir temp;
  WriteText(temp.path() + "/real", "old");
  ASSERT_EQ(symlink((temp.path() + "/real").c_str(), (temp.path() + "/link").c_str()), 0);
  WriteText(temp.path() + "/src", "new");
  ASSERT_FALSE(copyFile(temp.path() + "/src", temp.path() + "/link"));
  EXPECT_EQ(ReadText(temp.path() + "/real"), "new");
}

TEST(CopyDir, MissingSourceCreatesNothing) {
  TempDir temp;
  EXPECT_TRUE(copyDir(temp.path() + "/missing", temp.path() + "/out").has_value());
  EXPECT_FALSE(PathExists(temp.path() + "/out"));
}

TEST(CopyDir, EmptySourceCreatesTarget) {
  TempDir temp;
  MakeDirs(temp.path() + "/empty");
  EXPECT_FALSE(copyDir(temp.path() + "/empty", temp.path() + "/out/deep"));
  EXPECT_TRUE(PathExists(temp.path() + "/out/deep"));
}

TEST(CopyDir, MergesKeepsExtrasAndHandlesLinks) {
  TempDir temp;
  const std::string src = temp.path() + "/src";
  const std::string dst = temp.path() + "/dst";
  WriteText(src + "/tool", "new tool");
  WriteText(src + "/fresh", "fresh");
  chmod((src + "/fresh").c_str(), 0755);
  WriteText(src + "/.hidden", "h");
  WriteText(src + "/sub/inner", "inner");
  ASSERT_EQ(symlink((src + "/sub/inner").c_str(), (src + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink((src + "/sub").c_str(), (src + "/dir-link").c_str()), 0);
  ASSERT_EQ(symlink((src + "/gone").c_str(), (src + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0644), 0);

  WriteText(dst + "/tool", "old tool");
  chmod((dst + "/tool").c_str(), 0755);
  WriteText(dst + "/extra", "keep me");

  ASSERT_FALSE(copyDir(src, dst));
  EXPECT_EQ(ReadText(dst + "/tool"), "new tool");
  EXPECT_EQ(ModeOf(dst + "/tool"), 0755u);  // overwritten in place keeps execute bits
  EXPECT_EQ(ModeOf(dst + "/fresh"), 0644u & ~0022u);
  EXPECT_EQ(ReadText(dst + "/extra"), "keep me");
  EXPECT_EQ(ReadText(dst + "/.hidden"), "h");
  EXPECT_EQ(ReadText(dst + "/sub/inner"), "inner");
  EXPECT_EQ(ReadText(dst + "/file-link"), "inner");
  struct stat info;
  ASSERT_EQ(lstat((dst + "/file-link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_FALSE(PathExists(dst + "/dir-link"));
  EXPECT_FALSE(PathExists(dst + "/dangling"));
  EXPECT_FALSE(PathExists(dst + "/pipe"));
}

TEST(CopyDir, TargetOccupiedByAFileStillSucceeds) {
  TempDir temp;
  WriteText(temp.path() + "/src/a", "a");
  WriteText(temp.path() + "/dst", "a file");
  EXPECT_FALSE(copyDir(temp.path() + "/src", temp.path() + "/dst"));
  EXPECT_EQ(ReadText(temp.path() + "/dst"), "a file");
}

}  // namespace
}  // namespace trellax
