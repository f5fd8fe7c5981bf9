// The shop server's storage: one interface, two engines. SQLite keeps everything in one file in
// the data folder; PostgreSQL serves a chain of shops whose servers share one database. Both hold
// the same tables (see docs/shop.md for the schema):
//   shops      a shop: its name, its token, how long a Mac may stay silent before it is flagged
//   api_keys   the agents' keys, hashed; at most two active per shop (rotation)
//   logins     the technicians' logins (Argon2id hashes) and roles
//   macs       the latest facts of each Mac, per shop and serial number
//   events     one small row per report: when, which Mac, trigger, tag and alert text
//   receipts   the digest of every report and upload, so a duplicate is stored once
//   snapshots  a report's whole body, kept only when its Mac's facts changed
//   incidents  at most one open per Mac and kind, with a repeat counter
//   tickets    bench-ticket uploads as sent
//   audit      every change a person or command made
// A Store is used by one thread at a time. Times are milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "shop/incidents.h"
#include "shop/report.h"

namespace shop {

using Millis = std::int64_t;

enum class Role { kTechnician, kShopAdmin };

struct Shop {
  std::int64_t id = 0;
  std::string name;
  std::string token_id;
  Millis silent_after = 2LL * 24 * 3600 * 1000;  // a Mac silent this long is flagged
  Millis created = 0;
};

struct ApiKey {
  std::int64_t id = 0;
  std::int64_t shop_id = 0;
  std::string hash;  // KeyHash of the key: the key itself is never stored
  std::string label;
  Millis created = 0;
};

// One upload for the writer to store.
struct Intake {
  Upload kind = Upload::kReport;
  std::int64_t shop_id = 0;
  Millis received = 0;
  std::string body;  // as sent
  Digest digest{};   // DigestOf(body)
  // Reports only:
  Report report;
  // Sent over the rate limit: only its incident part is stored (it opens one, or raises the
  // counter and last-seen time of the one open), with its receipt; no event, no snapshot, no new
  // facts. When its alert opens no incident, only its Mac's last-seen time moves.
  bool counter_only = false;
};

// What storing one intake did.
struct Stored {
  bool duplicate = false;              // its digest was already stored: nothing was written
  std::optional<std::int64_t> opened;  // the id of an incident it opened
  std::optional<std::int64_t> raised;  // the id of an open incident whose counter it raised
};

struct MacRow {
  std::int64_t id = 0;
  std::int64_t shop_id = 0;
  std::string mac_key;  // MacKey of its reports
  std::string serial, machine_name, model, os, cpu, filevault, backup_status, last_backup;
  double ram_gb = 0;
  std::string ticket_id, technician, customer;
  std::string phone;  // entered on the shop's page
  Millis first_seen = 0, last_seen = 0;
  std::string last_trigger;
  Digest facts{};  // FactsDigest of the facts stored; all zero when none has been snapshotted
};

struct EventRow {
  std::int64_t id = 0;
  std::int64_t mac_id = 0;
  Millis received = 0;
  std::string trigger;  // TriggerEvent
  std::string alert;    // LastAlertDetail
};

enum class IncidentState { kOpen, kAcknowledged, kResolved };

struct IncidentRow {
  std::int64_t id = 0;
  std::int64_t shop_id = 0;
  std::int64_t mac_id = 0;
  IncidentKind kind = IncidentKind::kScam;
  std::string first_alert, last_alert;
  Millis first_seen = 0, last_seen = 0;
  std::int64_t count = 1;
  IncidentState state = IncidentState::kOpen;
};

struct TicketRow {
  std::int64_t id = 0;
  std::int64_t shop_id = 0;
  Millis received = 0;
  std::string body;
};

struct SnapshotRow {
  std::int64_t id = 0;
  std::int64_t mac_id = 0;
  Millis received = 0;
  std::string body;
};

struct AuditRow {
  std::int64_t id = 0;
  std::int64_t shop_id = 0;
  Millis at = 0;
  std::string actor, action, detail;
};

struct LoginRow {
  std::int64_t id = 0;
  std::int64_t shop_id = 0;
  std::string user;
  std::string password_hash;  // Argon2id, libsodium's string form
  Role role = Role::kTechnician;
  Millis created = 0;
};

struct Receipt {
  Digest digest{};
  Millis received = 0;
};

struct ShopDump {
  Shop shop;
  std::vector<ApiKey> keys;  // active ones
  std::vector<LoginRow> logins;
  std::vector<MacRow> macs;
  std::vector<EventRow> events;
  std::vector<SnapshotRow> snapshots;
  std::vector<IncidentRow> incidents;
  std::vector<TicketRow> tickets;
  std::vector<AuditRow> audit;
  std::vector<Receipt> receipts;
};

class Store {
 public:
  virtual ~Store() = default;

  // Creates the tables that are missing; safe to call on every start.
  virtual Error Prepare() = 0;

  virtual Result<Shop> AddShop(std::string_view name, std::string_view token_id, Millis now) = 0;
  virtual Result<std::vector<Shop>> Shops() = 0;
  // How long a Mac of the shop may stay silent before it is flagged.
  virtual Error SetSilentAfter(std::int64_t shop_id, Millis after) = 0;

  // Fails when the shop already has two active keys.
  virtual Result<std::int64_t> AddKey(std::int64_t shop_id, std::string_view hash,
                                      std::string_view label, Millis now) = 0;
  virtual Error RevokeKey(std::int64_t shop_id, std::int64_t key_id, Millis now) = 0;
  virtual Result<std::vector<ApiKey>> ActiveKeys() = 0;

  virtual Result<std::int64_t> AddLogin(std::int64_t shop_id, std::string_view user,
                                        std::string_view password_hash, Role role, Millis now) = 0;
  virtual Result<std::vector<LoginRow>> Logins(std::int64_t shop_id) = 0;

  // Stores a batch in one transaction: all of it, or on an error nothing.
  virtual Result<std::vector<Stored>> Ingest(std::span<const Intake> batch) = 0;

  virtual Result<std::vector<MacRow>> Macs(std::int64_t shop_id) = 0;
  virtual Result<std::vector<EventRow>> Events(std::int64_t mac_id) = 0;
  virtual Result<std::vector<SnapshotRow>> Snapshots(std::int64_t mac_id) = 0;
  virtual Result<std::vector<IncidentRow>> Incidents(std::int64_t shop_id) = 0;
  virtual Result<std::vector<TicketRow>> Tickets(std::int64_t shop_id) = 0;

  virtual Error Audit(std::int64_t shop_id, std::string_view actor, std::string_view action,
                      std::string_view detail, Millis now) = 0;
  virtual Result<std::vector<AuditRow>> AuditTrail(std::int64_t shop_id) = 0;

  // Everything of one shop, for the move to another engine (ids are the source's; Import gives
  // the rows new ones and keeps their links).
  virtual Result<ShopDump> Export(std::int64_t shop_id) = 0;
  virtual Error Import(const ShopDump& dump) = 0;  // one transaction
};

// Where the data lives: a SQLite file, or a PostgreSQL connection address
// ("postgresql://user@host:port/database", without a password: libpq takes it from its password
// file or the environment).
struct Database {
  enum class Engine { kSqlite, kPostgres };
  Engine engine = Engine::kSqlite;
  std::string where;  // the file's path, or the connection address
};

// Opens (creating a SQLite file when missing) and prepares the store.
Result<std::unique_ptr<Store>> OpenStore(const Database& database);
// The two engines OpenStore chooses between. The SQLite file is created owner-only.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path);
// Refuses an address that carries a password.
Result<std::unique_ptr<Store>> OpenPostgresStore(const std::string& address);

// The stored names of roles ("technician", "shop_admin") and incident states ("open",
// "acknowledged", "resolved"), and back.
std::string_view RoleName(Role role);
std::optional<Role> RoleNamed(std::string_view name);
std::string_view StateName(IncidentState state);
std::optional<IncidentState> StateNamed(std::string_view name);

// Copies every shop with its keys, logins, Macs, events, snapshots, incidents, tickets and audit
// trail from one store into another (the `migrate` command). Refuses a target that already holds
// a shop with the same token.
Error CopyStore(Store& from, Store& to);

}  // namespace shop
