// The engine-independent half of storage: choosing the engine, moving shops between engines,
// and the stored names of enumerations both engines share.
#include "shop/store.h"

#include <array>
#include <set>
#include <utility>

namespace shop {
namespace {

// These strings are what the engines store, so changing one would leave rows already written with
// a name RoleNamed no longer knows.
constexpr std::array<std::pair<Role, std::string_view>, 2> kRoleNames = {{
    {Role::kTechnician, "technician"},
    {Role::kShopAdmin, "shop_admin"},
}};

constexpr std::array<std::pair<IncidentState, std::string_view>, 3> kStateNames = {{
    {IncidentState::kOpen, "open"},
    {IncidentState::kAcknowledged, "acknowledged"},
    {IncidentState::kResolved, "resolved"},
}};

// Scans the table for the value. One the table lacks gives an empty view, so a new enumerator
// needs its row here too. The views point at string literals and stay valid for the whole run.
template <typename Enum, std::size_t N>
std::string_view NameOf(const std::array<std::pair<Enum, std::string_view>, N>& table, Enum value) {
  for (const auto& [entry, name] : table) {
    if (entry == value) return name;
  }
  return {};
}

// The reverse of NameOf. The match is exact and case-sensitive: "open" gives kOpen, while "Open"
// or an empty name gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> Named(const std::array<std::pair<Enum, std::string_view>, N>& table,
                          std::string_view name) {
  for (const auto& [entry, entry_name] : table) {
    if (entry_name == name) return entry;
  }
  return std::nullopt;
}

}  // namespace

std::string_view RoleName(Role role) { return NameOf(kRoleNames, role); }
std::optional<Role> RoleNamed(std::string_view name) { return Named(kRoleNames, name); }
std::string_view StateName(IncidentState state) { return NameOf(kStateNames, state); }
std::optional<IncidentState> StateNamed(std::string_view name) { return Named(kStateNames, name); }

Result<std::unique_ptr<Store>> OpenStore(const Database& database) {
  switch (database.engine) {
    case Database::Engine::kSqlite:
      return OpenSqliteStore(database.where);
    case Database::Engine::kPostgres:
      return OpenPostgresStore(database.where);
  }
  // Reached only when the engine holds a value outside the enumeration, such as one cast from an
  // integer.
  return Fail<std::unique_ptr<Store>>("unknown storage engine");
}

// Reads both shop lists, compares tokens, then moves one shop at a time, holding its whole dump in
// memory. Each Import is its own transaction: if the third shop fails, the first two stay in the
// target, and a second run then stops at the token check.
Error CopyStore(Store& from, Store& to) {
  Result<std::vector<Shop>> shops = from.Shops();
  if (!shops.ok()) return shops.error;
  Result<std::vector<Shop>> present = to.Shops();
  if (!present.ok()) return present.error;
  // Every token is checked before the first shop moves, so a refused copy leaves the target as
  // it was.
  std::set<std::string> tokens;
  for (const Shop& shop : present.value) tokens.insert(shop.token_id);
  for (const Shop& shop : shops.value) {
    if (tokens.count(shop.token_id) != 0) {
      return "the target already holds a shop with the token " + shop.token_id +
             ": nothing was copied";
    }
  }
  for (const Shop& shop : shops.value) {
    Result<ShopDump> dump = from.Export(shop.id);
    if (!dump.ok()) return dump.error;
    // An Error that holds a value is a failure; the shop's token is put in front so the message
    // tells how far the copy came.
    if (Error error = to.Import(dump.value))
      return "copying the shop " + shop.token_id + ": " + *error;
  }
  return std::nullopt;
}

}  // namespace shop
