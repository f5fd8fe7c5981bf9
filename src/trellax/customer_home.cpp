/*
 * Runs a callback only once the customer has no refusal recorded and the switch of ids succeeded;
 * otherwise it returns the reason.
 */
#include "trellax/customer_home.h"

#include "common/identity.h"

namespace trellax {

Error InCustomerHome(const Context& ctx, const std::function<void()>& work) {
  if (!ctx.customer.refusal.empty()) return ctx.customer.refusal;
  const identity::ActingAs as(ctx.customer);
  if (as.error()) {
    return "could not act as uid " + std::to_string(ctx.customer.uid) + " (" + *as.error() + ")";
  }
  work();
  return std::nullopt;
}

}  // namespace trellax
