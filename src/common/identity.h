// Whom the sentry works for. Normally that is the account it runs as. A technician may run the
// console with sudo: the process is then root, but the home folder, the browsers and the
// sessions belong to the customer who called sudo (SUDO_UID). Work in that home is done under
// the customer's own ids, so that nothing there ends up root's and no link the customer's
// account planted can lead root anywhere. Root without SUDO_UID has no customer: work in a home
// folder is refused.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace identity {

struct Customer {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // set while acting as the customer
  std::string home;           // empty when unknown (then no home-folder work happens)
  bool root = false;          // the process runs as root
  bool act_as = false;        // root working for another account: switch ids for its home
  std::string refusal;        // why there is no customer; empty when there is one
};

// The customer of a process that runs as `uid` and `gid` (`root` says whether that is root),
// given SUDO_UID's value (null when unset) and HOME. A user's customer is the user, in HOME.
// Root's is the account that called sudo, its home taken from the password database (HOME may
// be root's own after `sudo -H`); root itself when sudo was called by root.
Customer FindCustomer(bool root, uid_t uid, gid_t gid, const char* sudo_uid,
                      const std::string& home_env);

// While alive, the process's effective user, group and group list are the customer's (only when
// `act_as` is set; otherwise nothing changes), and the old ones come back after. Programs started
// meanwhile still run with the real ids (see proc::Spawn).
class ActingAs {
 public:
  explicit ActingAs(const Customer& customer);
  ~ActingAs();
  ActingAs(const ActingAs&) = delete;
  ActingAs& operator=(const ActingAs&) = delete;
  // Why the switch failed; the ids are then unchanged and the work must not be done.
  const Error& error() const { return error_; }

 private:
  bool switched_ = false;
  gid_t old_gid_ = 0;
  std::vector<gid_t> old_groups_;
  Error error_;
};

}  // namespace identity
