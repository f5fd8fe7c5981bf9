#include "common/identity.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/platform.h"
#include "common/sysroot.h"

namespace identity {
namespace {

std::optional<uid_t> ParseUid(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      value > static_cast<unsigned long>(static_cast<uid_t>(-1) - 1)) {
    return std::nullopt;
  }
  return static_cast<uid_t>(value);
}

std::string SystemError(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

}  // namespace

Customer FindCustomer(bool root, uid_t uid, gid_t gid, const char* sudo_uid,
                      const std::string& home_env) {
  Customer customer;
  customer.uid = uid;
  customer.gid = gid;
  customer.root = root;
  if (!customer.root) {
    customer.home = home_env;
    return customer;
  }
  const std::optional<uid_t> caller = ParseUid(sudo_uid);
  if (!caller) {
    customer.refusal =
        "running as root with no customer account (SUDO_UID is not set); run it with sudo from "
        "the customer's own account";
    return customer;
  }
  if (*caller == 0) {
    customer.home = home_env;  // root called sudo: root works for itself
    return customer;
  }
  const std::optional<platform::Account> account = platform::AccountOf(*caller);
  if (!account || account->home.empty() || account->home.front() != '/') {
    customer.refusal =
        "no account with home folder for uid " + std::to_string(*caller) + " (SUDO_UID)";
    return customer;
  }
  customer.uid = account->uid;
  customer.gid = account->gid;
  customer.groups = account->groups;
  customer.home = sysroot::Path(account->home);
  customer.act_as = true;
  return customer;
}

ActingAs::ActingAs(const Customer& customer) {
  if (!customer.act_as) return;
  old_gid_ = getegid();
  const int count = getgroups(0, nullptr);
  if (count > 0) {
    old_groups_.resize(static_cast<std::size_t>(count));
    if (getgroups(count, old_groups_.data()) < 0) old_groups_.clear();
  }
  // Groups and group first: once the user id is no longer root, neither may change.
  if (setgroups(static_cast<int>(customer.groups.size()), customer.groups.data()) != 0) {
    error_ = SystemError("setgroups");
    return;
  }
  if (setegid(customer.gid) != 0) {
    error_ = SystemError("setegid");
    // Still root: putting the old list back cannot fail for want of rights.
    (void)setgroups(static_cast<int>(old_groups_.size()), old_groups_.data());
    return;
  }
  if (seteuid(customer.uid) != 0) {
    error_ = SystemError("seteuid");
    (void)setegid(old_gid_);
    (void)setgroups(static_cast<int>(old_groups_.size()), old_groups_.data());
    return;
  }
  switched_ = true;
}

ActingAs::~ActingAs() {
  if (!switched_) return;
  // Back to root first: only root may set the group and the list again. A process that cannot
  // get its own ids back must not go on doing root's work as someone else, or the reverse.
  if (seteuid(0) != 0) std::abort();
  if (setegid(old_gid_) != 0) std::abort();
  if (setgroups(static_cast<int>(old_groups_.size()), old_groups_.data()) != 0) std::abort();
}

}  // namespace identity
