// The PostgreSQL engine is not written yet: opening one says so.
#include "shop/store.h"

namespace shop {

Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& /*address*/) {
  return Fail<std::unique_ptr<Store>>("this build cannot store in PostgreSQL yet");
}

}  // namespace shop
