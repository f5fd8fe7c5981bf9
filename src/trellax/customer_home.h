// Work in the customer's home folder (their browsers' sessions and settings, their launch
// agents) and in their private folders of the shared tree. Under sudo it is done under the
// customer's own ids, so that nothing there ends up root's and no link the customer's account
// could plant leads root's rights anywhere; root with no customer does none of it.
#pragma once

#include <functional>

#include "common/error.h"
#include "trellax/context.h"

namespace trellax {

// Runs `work` as the customer. When it cannot (root without a customer, or the switch of ids
// failed), `work` does not run and the reason comes back, ready to follow "left alone: ".
Error InCustomerHome(const Context& ctx, const std::function<void()>& work);

}  // namespace trellax
