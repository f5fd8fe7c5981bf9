// Whom the sentry works for under sudo, and acting as that account for its home folder.
#include "common/identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "common/fsutil.h"
#include "common/platform.h"
#include "common/sysroot.h"
#include "support/sandbox.h"

namespace {

using identity::Customer;
using identity::FindCustomer;

// An account every Debian and macOS machine has, other than root.
constexpr uid_t kNobody = 65534;

TEST(Customer, FoundFromTheRunningAccountOrTheCallerOfSudo) {
  const std::optional<platform::Account> nobody = platform::AccountOf(kNobody);
  ASSERT_TRUE(nobody) << "the test needs the account nobody (uid 65534)";
  struct Case {
    const char* name;
    bool root;
    const char* sudo_uid;
    std::string home;  // expected
    bool act_as;
    bool refused;
    uid_t uid;
  };
  const Case cases[] = {
      // A user is their own customer, in HOME; SUDO_UID means nothing without root.
      {"user", false, nullptr, "/home/ada", false, false, 501},
      {"user with a stray SUDO_UID", false, "65534", "/home/ada", false, false, 501},
      // Root without SUDO_UID has nobody's home to work in.
      {"root alone", true, nullptr, "", false, true, 0},
      {"root, SUDO_UID empty", true, "", "", false, true, 0},
      {"root, SUDO_UID not a number", true, "65534x", "", false, true, 0},
      {"root, SUDO_UID negative", true, "-2", "", false, true, 0},
      {"root, SUDO_UID of no account", true, "4000000000", "", false, true, 0},
      // sudo from root's own shell: root works for itself.
      {"root called by root", true, "0", "/home/ada", false, false, 0},
      // HOME may be root's own (sudo -H): the caller's home comes from the account database.
      {"root called by nobody", true, "65534", sysroot::Path(nobody->home), true, false, kNobody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Customer customer = FindCustomer(c.root, c.root ? 0 : 501, 20, c.sudo_uid, "/home/ada");
    EXPECT_EQ(customer.root, c.root);
    EXPECT_EQ(customer.home, c.home);
    EXPECT_EQ(customer.act_as, c.act_as);
    EXPECT_EQ(!customer.refusal.empty(), c.refused) << customer.refusal;
    EXPECT_EQ(customer.uid, c.uid);
  }
}

TEST(Customer, ActingAsTheCustomerMakesItsFilesAndComesBackToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "switching accounts needs root";
  const Customer customer = FindCustomer(true, 0, 0, "65534", "");
  ASSERT_TRUE(customer.act_as) << customer.refusal;
  testing_support::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string made = dir.path() + "/made";
  {
    identity::ActingAs as(customer);
    ASSERT_FALSE(as.error()) << *as.error();
    EXPECT_EQ(geteuid(), kNobody);
    EXPECT_EQ(getegid(), customer.gid);
    const fsutil::UniqueFd file(open(made.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
  }
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(getegid(), 0u);
  struct stat info {};
  ASSERT_EQ(stat(made.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, customer.gid);
}

TEST(Customer, ActingAsTheRunningUserChangesNothing) {
  const Customer customer = FindCustomer(false, geteuid(), getegid(), nullptr, "/home/ada");
  const uid_t before = geteuid();
  identity::ActingAs as(customer);
  EXPECT_FALSE(as.error());
  EXPECT_EQ(geteuid(), before);
}

}  // namespace
