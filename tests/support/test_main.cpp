// The one entry of every test program. Before any test runs it places the machine's fixed paths
// (sysroot::Path in the test build) below a private folder, so that no in-process test can reach
// the real /Users, /Library or /Applications, whatever order the tests and their static objects
// start in; the folder goes away after the last test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/sandbox.h"

namespace testing_support {
namespace {

std::unique_ptr<TempDir>& MachineFolder() {
  static std::unique_ptr<TempDir> folder;
  return folder;
}

}  // namespace

const std::string& MachineRoot() { return MachineFolder()->path(); }

std::string MachinePath(const std::string& absolute) { return MachineRoot() + absolute; }

}  // namespace testing_support

int main(int argc, char** argv) {
  testing_support::MachineFolder() = std::make_unique<testing_support::TempDir>();
  setenv("TRELLAX_TEST_ROOT", testing_support::MachineRoot().c_str(), 1);
  ::testing::InitGoogleMock(&argc, argv);
  const int status = RUN_ALL_TESTS();
  testing_support::MachineFolder().reset();
  return status;
}
