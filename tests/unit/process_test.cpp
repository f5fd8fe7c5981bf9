#include "common/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "support/sandbox.h"

namespace {

using proc::Capture;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WaitFor;

int OpenDescriptorCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST(Run, CapturesWhatWasAskedFor) {
  const std::vector<std::string> both = {"sh", "-c", "echo out; echo err >&2; exit 3"};
  proc::RunResult stdout_only = proc::Run(both, Capture::kStdout);
  EXPECT_TRUE(stdout_only.started);
  EXPECT_EQ(stdout_only.exit_code, 3);
  EXPECT_EQ(stdout_only.output, "out\n");
  EXPECT_FALSE(stdout_only.Succeeded());

  proc::RunResult combined = proc::Run(both, Capture::kCombined);
  EXPECT_EQ(combined.output, "out\nerr\n");

  proc::RunResult none = proc::Run(both, Capture::kNone);
  EXPECT_EQ(none.exit_code, 3);
  EXPECT_EQ(none.output, "");

  proc::RunResult separate = proc::Run(both, Capture::kSeparate);
  EXPECT_EQ(separate.exit_code, 3);
  EXPECT_EQ(separate.output, "out\n");
  EXPECT_EQ(separate.error_output, "err\n");
  // Only the separate capture fills the error output.
  for (const auto* other : {&stdout_only, &combined, &none}) EXPECT_EQ(other->error_output, "");
}

TEST(Run, SeparateCaptureDrainsBothStreamsWhateverTheirSize) {
  // Each stream exceeds a pipe buffer, written error first: reading one stream alone until its
  // end would leave the child blocked on the other.
  proc::RunResult big = proc::Run(
      {"sh", "-c",
       "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o"},
      Capture::kSeparate);
  EXPECT_TRUE(big.Succeeded());
  EXPECT_EQ(big.error_output, std::string(300000, 'e'));
  EXPECT_EQ(big.output, std::string(200000, 'o'));
}

TEST(Run, MissingProgramIsAnOrdinaryFailure) {
  proc::RunResult result = proc::Run({"no-such-program-trellax-test"}, Capture::kStdout);
  EXPECT_FALSE(result.started);
  EXPECT_FALSE(result.Succeeded());
  EXPECT_NE(result.error.find("no-such-program-trellax-test"), std::string::npos);
  EXPECT_FALSE(proc::Run({}).started);
}

TEST(Run, StandardInputIsTheNullDeviceUnlessGiven) {
  EXPECT_EQ(proc::Run({"cat"}, Capture::kStdout).output, "");
  std::string big(300000, 'x');  // larger than a pipe buffer in both directions
  proc::RunResult fed = proc::Run({"cat"}, Capture::kStdout, big);
  EXPECT_EQ(fed.output.size(), big.size());
  EXPECT_TRUE(fed.Succeeded());
}

TEST(Run, InheritsEnvironmentAndWorkingFolder) {
  setenv("TRELLAX_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(proc::Run({"sh", "-c", "printf %s \"$TRELLAX_PROCESS_TEST\""}, Capture::kStdout).output,
            "inherited");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(proc::Run({"pwd"}, Capture::kStdout).output, std::string(cwd) + "\n");
}

TEST(Run, LeavesNoDescriptorsOrChildrenBehind) {
  const int before = OpenDescriptorCount();
  for (int i = 0; i < 50; ++i) {
    proc::Run({"true"}, Capture::kCombined, std::string("input"));
    proc::Run({"true"}, Capture::kSeparate, std::string("input"));
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left to reap
}

TEST(Run, ChildSeesNoParentDescriptors) {
  // Only the three standard streams reach the child.
  proc::RunResult result = proc::Run({"sh", "-c", "ls /proc/self/fd | wc -l"}, Capture::kStdout);
  // ls itself opens one descriptor for the listing.
  EXPECT_LE(std::stoi(result.output), 4);
}

// Polls until the child's result comes, within a bound that only matters when it never does.
std::optional<proc::RunResult> Await(proc::Child& child) {
  std::optional<proc::RunResult> result;
  WaitFor([&] { return (result = child.Poll()).has_value(); }, 20000);
  return result;
}

TEST(Child, GoesOnWhileItRunsAndGivesItsOutputAndStatusOnceEnded) {
  TempDir dir;
  const std::string gate = dir.path() + "/go";
  // The child waits for a file the test makes: until then, Poll must answer nothing at once.
  proc::Child child = proc::Start(
      {"sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; echo out; echo err >&2; exit 3",
       gate});
  ASSERT_TRUE(child.started());
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(child.Poll().has_value());
  testing_support::WriteText(gate, "");
  const std::optional<proc::RunResult> result = Await(child);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->started);
  EXPECT_EQ(result->exit_code, 3);
  EXPECT_EQ(result->output, "out\nerr\n");
  EXPECT_EQ(result->error, "exit status 3");
  // Given once; the process is gone, reaped by its own PID.
  EXPECT_FALSE(child.Poll().has_value());
  EXPECT_EQ(waitpid(child.pid(), nullptr, WNOHANG), -1);
}

TEST(Child, ReadsAnOutputLargerThanAPipeWhileWaiting) {
  // 256 KiB: more than a pipe holds, so the child ends only if the polls keep reading.
  proc::Child child = proc::Start({"sh", "-c", "head -c 262144 /dev/zero | tr '\\0' x"});
  const std::optional<proc::RunResult> result = Await(child);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->output, std::string(262144, 'x'));
}

TEST(Child, NeverTakesAnotherChildsEnd) {
  // Another part's child, ended first: polling ours must leave its status to its owner.
  proc::Child other = proc::Start({"sh", "-c", "exit 7"});
  proc::Child ours = proc::Start({"sh", "-c", "sleep 0.05"});
  ASSERT_TRUE(Await(ours).has_value());
  int status = 0;
  EXPECT_EQ(waitpid(other.pid(), &status, 0), other.pid());
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Child, AProgramThatCannotStartAnswersItsFailureOnce) {
  const int before = OpenDescriptorCount();
  proc::Child child = proc::Start({"/nonexistent/osascript", "-e", "x"});
  EXPECT_FALSE(child.started());
  EXPECT_NE(child.error().find("/nonexistent/osascript"), std::string::npos) << child.error();
  const std::optional<proc::RunResult> result = child.Poll();
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->started);
  EXPECT_FALSE(child.Poll().has_value());
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(StartDetached, StartsBeforeReturningAndReapsInBackground) {
  TempDir temp;
  const std::string marker = temp.path() + "/started";
  const int before = OpenDescriptorCount();
  ASSERT_TRUE(proc::StartDetached({"sh", "-c", "echo \"$0\" > " + marker, "arg with blanks"}));
  ASSERT_TRUE(WaitFor([&] { return ReadText(marker) == "arg with blanks\n"; }));
  // The background waiter collects the child: no zombie remains for us to reap.
  EXPECT_TRUE(WaitFor([] { return waitpid(-1, nullptr, WNOHANG) == -1; }));
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
  EXPECT_FALSE(proc::StartDetached({"/nonexistent/sondrel"}));
}

}  // namespace
