// The SQLite engine: one file in the data folder, written ahead (WAL) and flushed on every commit
// (synchronous=FULL), so that a report answered as stored survives a power cut. Every statement
// is prepared once and reused; values are always bound, never written into SQL text.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "shop/store.h"

namespace shop {
namespace {

constexpr int kBusyTimeoutMs = 10000;

// Every statement uses IF NOT EXISTS, so running this on each start is harmless, but a table that
// already exists is not altered by an edit here. Two constraints carry rules the code relies on:
// the key of receipts makes an upload count once per shop, and incidents_one_open lets a Mac have
// at most one unresolved incident of each kind, while resolved ones may pile up.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS shops (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  token_id TEXT NOT NULL UNIQUE,
  silent_after INTEGER NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS api_keys (
  id INTEGER PRIMARY KEY,
  shop_id INTEGER NOT NULL REFERENCES shops(id),
  hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL,
  created INTEGER NOT NULL,
  revoked INTEGER
);
CREATE INDEX IF NOT EXISTS api_keys_by_shop ON api_keys(shop_id);
CREATE TABLE IF NOT EXISTS logins (
  id INTEGER PRIMARY KEY,
  shop_id INTEGER NOT NULL REFERENCES shops(id),
  user_name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL,
  created INTEGER NOT NULL,
  UNIQUE (shop_id, user_name)
);
CREATE TABLE IF NOT EXISTS macs (
  id INTEGER PRIMARY KEY,
  shop_id INTEGER NOT NULL REFERENCES shops(id),
  mac_key TEXT NOT NULL,
  serial TEXT NOT NULL,
  machine_name TEXT NOT NULL,
  model TEXT NOT NULL,
  os TEXT NOT NULL,
  cpu TEXT NOT NULL,
  filevault TEXT NOT NULL,
  backup_status TEXT NOT NULL,
  last_backup TEXT NOT NULL,
  ram_gb REAL NOT NULL,
  ticket_id TEXT NOT NULL,
  technician TEXT NOT NULL,
  customer TEXT NOT NULL,
  phone TEXT NOT NULL DEFAULT '',
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  last_trigger TEXT NOT NULL,
  facts_digest BLOB NOT NULL,
  UNIQUE (shop_id, mac_key)
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY,
  mac_id INTEGER NOT NULL REFERENCES macs(id),
  received INTEGER NOT NULL,
  trigger TEXT NOT NULL,
  alert TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_mac ON events(mac_id, received);
CREATE TABLE IF NOT EXISTS receipts (
  shop_id INTEGER NOT NULL REFERENCES shops(id),
  digest BLOB NOT NULL,
  received INTEGER NOT NULL,
  PRIMARY KEY (shop_id, digest)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY,
  mac_id INTEGER NOT NULL REFERENCES macs(id),
  received INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS snapshots_by_mac ON snapshots(mac_id);
CREATE TABLE IF NOT EXISTS incidents (
  id INTEGER PRIMARY KEY,
  shop_id INTEGER NOT NULL REFERENCES shops(id),
  mac_id INTEGER NOT NULL REFERENCES macs(id),
  kind TEXT NOT NULL,
  first_alert TEXT NOT NULL,
  last_alert TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  count INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('open', 'acknowledged', 'resolved'))
);
CREATE UNIQUE INDEX IF NOT EXISTS incidents_one_open ON incidents(mac_id, kind)
  WHERE state <> 'resolved';
CREATE INDEX IF NOT EXISTS incidents_by_shop ON incidents(shop_id);
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY,
  shop_id INTEGER NOT NULL REFERENCES shops(id),
  received INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS tickets_by_shop ON tickets(shop_id);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY,
  shop_id INTEGER NOT NULL REFERENCES shops(id),
  at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_by_shop ON audit(shop_id);
)sql";

// ReadMac reads these columns by position, from id at 0 to facts_digest at 19. A column added or
// moved here must be added or moved there too, since nothing checks that the two agree.
constexpr const char* kMacColumns =
    "id, shop_id, mac_key, serial, machine_name, model, os, cpu, filevault, backup_status, "
    "last_backup, ram_gb, ticket_id, technician, customer, phone, first_seen, last_seen, "
    "last_trigger, facts_digest";

// One use of a cached prepared statement: values are bound in order, and the statement is reset
// for its next use when this goes.
class Query {
 public:
  // A statement that failed to prepare arrives as a null stmt together with its error. Callers can
  // still chain binds on it and learn of the failure from Step or Run, so they need no check after
  // Sql.
  Query(sqlite3* db, sqlite3_stmt* stmt, Error error = std::nullopt)
      : db_(db), stmt_(stmt), error_(std::move(error)) {}
  // The statement is only reset, not finalized, because the store's cache owns it. The reset also
  // ends a read that stopped before its last row, and clearing the bindings keeps old values from
  // leaking into the next use.
  ~Query() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  // A copy would reset the shared statement while the other object was still using it. Sql can
  // still return a Query by value because C++17 builds the result in place.
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // SQLite numbers parameters from 1, so bound_ is raised before it is used. The calls must follow
  // the order of the question marks in the SQL text.
  Query& Int(std::int64_t value) {
    Note(sqlite3_bind_int64(stmt_, ++bound_, value));
    return *this;
  }
  Query& Real(double value) {
    Note(sqlite3_bind_double(stmt_, ++bound_, value));
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a temporary string may be
  // passed here and die before the statement is stepped.
  Query& Text(std::string_view value) {
    Note(sqlite3_bind_text64(stmt_, ++bound_, value.data(), value.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8));
    return *this;
  }
  Query& Blob(std::string_view value) {
    Note(sqlite3_bind_blob64(stmt_, ++bound_, value.data(), value.size(), SQLITE_TRANSIENT));
    return *this;
  }
  Query& Blob(const Digest& digest) {
    return Blob(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }

  // True with a row to read, false when done.
  Result<bool> Step() {
    // A failed prepare or bind is reported here and the statement is never run, so a row with a
    // missing value cannot be written.
    if (error_) return Fail<bool>(*error_);
    int code = sqlite3_step(stmt_);
    if (code == SQLITE_ROW) return Ok(true);
    if (code == SQLITE_DONE) return Ok(false);
    return Fail<bool>(std::string("database: ") + sqlite3_errmsg(db_));
  }
  // Runs a statement that returns no rows.
  Error Run() {
    // A row that does come back is not an error; it is ignored, and the destructor resets the
    // statement.
    Result<bool> row = Step();
    if (!row.ok()) return row.error;
    return std::nullopt;
  }

  // Columns are numbered from 0, unlike bound parameters. They may be read only after Step
  // returned true and before the next Step.
  std::int64_t IntAt(int column) const { return sqlite3_column_int64(stmt_, column); }
  double RealAt(int column) const { return sqlite3_column_double(stmt_, column); }
  bool NullAt(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
  // Serves TEXT and BLOB columns alike: the length comes from SQLite rather than from a
  // terminator, so bodies with zero bytes come back whole. SQLite gives a null pointer for NULL
  // and for an empty blob, and both become an empty string.
  std::string TextAt(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    return data == nullptr ? std::string() : std::string(static_cast<const char*>(data), size);
  }
  // A stored value of any other length than a Digest yields the blank digest instead of a partly
  // filled one.
  Digest DigestAt(int column) const {
    Digest digest{};
    std::string bytes = TextAt(column);
    if (bytes.size() == digest.size()) std::copy(bytes.begin(), bytes.end(), digest.begin());
    return digest;
  }

 private:
  // Remembers the first failure; the statement then fails when stepped.
  void Note(int code) {
    // Only the first failure is kept. With a null statement each bind fails as well, and those
    // later messages would otherwise hide why the prepare failed.
    if (code != SQLITE_OK && !error_) error_ = std::string("database: ") + sqlite3_errmsg(db_);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  int bound_ = 0;
  Error error_;
};

// Needs a query that selects exactly kMacColumns and stands on a row.
MacRow ReadMac(const Query& q) {
  MacRow mac;
  mac.id = q.IntAt(0);
  mac.shop_id = q.IntAt(1);
  mac.mac_key = q.TextAt(2);
  mac.serial = q.TextAt(3);
  mac.machine_name = q.TextAt(4);
  mac.model = q.TextAt(5);
  mac.os = q.TextAt(6);
  mac.cpu = q.TextAt(7);
  mac.filevault = q.TextAt(8);
  mac.backup_status = q.TextAt(9);
  mac.last_backup = q.TextAt(10);
  mac.ram_gb = q.RealAt(11);
  mac.ticket_id = q.TextAt(12);
  mac.technician = q.TextAt(13);
  mac.customer = q.TextAt(14);
  mac.phone = q.TextAt(15);
  mac.first_seen = q.IntAt(16);
  mac.last_seen = q.IntAt(17);
  mac.last_trigger = q.TextAt(18);
  mac.facts = q.DigestAt(19);
  return mac;
}

IncidentRow ReadIncident(const Query& q) {
  IncidentRow row;
  row.id = q.IntAt(0);
  row.shop_id = q.IntAt(1);
  row.mac_id = q.IntAt(2);
  // A kind name that KindNamed does not know reads as kScam, so one such row does not make the
  // whole list fail. The state below falls back to kOpen in the same way.
  row.kind = KindNamed(q.TextAt(3)).value_or(IncidentKind::kScam);
  row.first_alert = q.TextAt(4);
  row.last_alert = q.TextAt(5);
  row.first_seen = q.IntAt(6);
  row.last_seen = q.IntAt(7);
  row.count = q.IntAt(8);
  row.state = StateNamed(q.TextAt(9)).value_or(IncidentState::kOpen);
  return row;
}

class SqliteStore : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // statements.
  ~SqliteStore() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  // Must run outside a transaction, because SQLite ignores foreign_keys inside one and cannot
  // switch to WAL there. The busy timeout is set first so that the switch itself waits for another
  // connection's lock, up to ten seconds, instead of failing at once.
  Error Configure() {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    return Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
  }

  // The schema goes in as one transaction, so a failure halfway leaves no partial set of tables. A
  // second process starting at the same moment waits for the lock and then finds the tables
  // present.
  Error Prepare() override {
    if (Error error = Exec("BEGIN IMMEDIATE")) return error;
    if (Error error = Exec(kSchema)) return Rollback(std::move(error));
    return Commit();
  }

  // The silence limit is the default that Shop itself carries, and it is both stored and returned.
  // A token_id already in use breaks the UNIQUE rule and comes back as an error.
  Result<Shop> AddShop(std::string_view name, std::string_view token_id, Millis now) override {
    Shop shop;
    shop.name = std::string(name);
    shop.token_id = std::string(token_id);
    shop.created = now;
    Query q = Sql("INSERT INTO shops (name, token_id, silent_after, created) VALUES (?, ?, ?, ?)");
    q.Text(name).Text(token_id).Int(shop.silent_after).Int(now);
    if (Error error = q.Run()) return Fail<Shop>(*error);
    // Holds the id of the latest insert on this connection, so it must be read before another
    // insert runs.
    shop.id = sqlite3_last_insert_rowid(db_);
    return Ok(std::move(shop));
  }

  Result<std::vector<Shop>> Shops() override {
    Query q = Sql("SELECT id, name, token_id, silent_after, created FROM shops ORDER BY id");
    return Rows<Shop>(q, [](const Query& r) {
      return Shop{r.IntAt(0), r.TextAt(1), r.TextAt(2), r.IntAt(3), r.IntAt(4)};
    });
  }

  Result<std::int64_t> AddKey(std::int64_t shop_id, std::string_view hash, std::string_view label,
                              Millis now) override {
    // IMMEDIATE takes the write lock before the keys are counted. Two callers on separate
    // connections therefore cannot both count one active key and both add a second.
    if (Error error = Exec("BEGIN IMMEDIATE")) return Fail<std::int64_t>(*error);
    Result<std::int64_t> id = InsertKey(shop_id, hash, label, now, /*check_limit=*/true);
    if (!id.ok()) return Fail<std::int64_t>(*Rollback(std::move(id.error)));
    if (Error error = Commit()) return Fail<std::int64_t>(*error);
    return id;
  }

  Error SetSilentAfter(std::int64_t shop_id, Millis after) override {
    Query q = Sql("UPDATE shops SET silent_after = ? WHERE id = ?");
    q.Int(after).Int(shop_id);
    if (Error error = q.Run()) return error;
    // SQLite counts the rows the WHERE clause matched, even when the new value equals the old one,
    // so zero means that the shop does not exist.
    if (sqlite3_changes(db_) == 0) return "no shop " + std::to_string(shop_id);
    return std::nullopt;
  }

  // The key must belong to the given shop, so an id from another shop is refused. A key that is
  // already revoked is refused as well, which keeps the time of its first revocation.
  Error RevokeKey(std::int64_t shop_id, std::int64_t key_id, Millis now) override {
    Query q =
        Sql("UPDATE api_keys SET revoked = ? WHERE id = ? AND shop_id = ? AND revoked IS NULL");
    q.Int(now).Int(key_id).Int(shop_id);
    if (Error error = q.Run()) return error;
    if (sqlite3_changes(db_) == 0) return "the shop has no active key " + std::to_string(key_id);
    return std::nullopt;
  }

  // Returns the keys of every shop, not of one; ExportIn filters the list by shop_id.
  Result<std::vector<ApiKey>> ActiveKeys() override {
    Query q =
        Sql("SELECT id, shop_id, hash, label, created FROM api_keys WHERE revoked IS NULL "
            "ORDER BY id");
    return Rows<ApiKey>(q, [](const Query& r) {
      return ApiKey{r.IntAt(0), r.IntAt(1), r.TextAt(2), r.TextAt(3), r.IntAt(4)};
    });
  }

  // A user name may recur in different shops but not within one, where the insert fails. It starts
  // no transaction of its own, which lets ImportIn call it inside its own.
  Result<std::int64_t> AddLogin(std::int64_t shop_id, std::string_view user,
                                std::string_view password_hash, Role role, Millis now) override {
    Query q =
        Sql("INSERT INTO logins (shop_id, user_name, password_hash, role, created) VALUES (?, ?, "
            "?, ?, ?)");
    q.Int(shop_id).Text(user).Text(password_hash).Text(RoleName(role)).Int(now);
    if (Error error = q.Run()) return Fail<std::int64_t>(*error);
    return Ok<std::int64_t>(sqlite3_last_insert_rowid(db_));
  }

  Result<std::vector<LoginRow>> Logins(std::int64_t shop_id) override {
    Query q = Sql(
        "SELECT id, shop_id, user_name, password_hash, role, created FROM logins WHERE shop_id = ? "
        "ORDER BY id");
    q.Int(shop_id);
    return Rows<LoginRow>(q, [](const Query& r) {
      return LoginRow{r.IntAt(0),
                      r.IntAt(1),
                      r.TextAt(2),
                      r.TextAt(3),
                      RoleNamed(r.TextAt(4)).value_or(Role::kTechnician),
                      r.IntAt(5)};
    });
  }

  // The batch is stored whole or not at all, and result i belongs to intake i. Uploads earlier in
  // the batch are visible to later ones, so if the same upload appears twice the second is
  // reported as a duplicate. An empty batch gives an empty result.
  Result<std::vector<Stored>> Ingest(std::span<const Intake> batch) override {
    using Out = std::vector<Stored>;
    if (Error error = Exec("BEGIN IMMEDIATE")) return Fail<Out>(*error);
    Out stored;
    stored.reserve(batch.size());
    for (const Intake& intake : batch) {
      Result<Stored> one = IngestOne(intake);
      if (!one.ok()) return Fail<Out>(*Rollback(std::move(one.error)));
      stored.push_back(one.value);
    }
    if (Error error = Commit()) return Fail<Out>(*error);
    return Ok(std::move(stored));
  }

  Result<std::vector<MacRow>> Macs(std::int64_t shop_id) override {
    // The joined text is the same on every call, so it still finds its one cached statement.
    Query q =
        Sql(std::string("SELECT ") + kMacColumns + " FROM macs WHERE shop_id = ? ORDER BY id");
    q.Int(shop_id);
    return Rows<MacRow>(q, ReadMac);
  }

  Result<std::vector<EventRow>> Events(std::int64_t mac_id) override {
    Query q =
        Sql("SELECT id, mac_id, received, trigger, alert FROM events WHERE mac_id = ? "
            "ORDER BY received, id");
    q.Int(mac_id);
    return Rows<EventRow>(q, [](const Query& r) {
      return EventRow{r.IntAt(0), r.IntAt(1), r.IntAt(2), r.TextAt(3), r.TextAt(4)};
    });
  }

  Result<std::vector<SnapshotRow>> Snapshots(std::int64_t mac_id) override {
    Query q = Sql(
        "SELECT id, mac_id, received, body FROM snapshots WHERE mac_id = ? ORDER BY received, id");
    q.Int(mac_id);
    return Rows<SnapshotRow>(q, [](const Query& r) {
      return SnapshotRow{r.IntAt(0), r.IntAt(1), r.IntAt(2), r.TextAt(3)};
    });
  }

  Result<std::vector<IncidentRow>> Incidents(std::int64_t shop_id) override {
    Query q = Sql(
        "SELECT id, shop_id, mac_id, kind, first_alert, last_alert, first_seen, last_seen, count, "
        "state FROM incidents WHERE shop_id = ? ORDER BY id");
    q.Int(shop_id);
    return Rows<IncidentRow>(q, ReadIncident);
  }

  Result<std::vector<TicketRow>> Tickets(std::int64_t shop_id) override {
    Query q = Sql("SELECT id, shop_id, received, body FROM tickets WHERE shop_id = ? ORDER BY id");
    q.Int(shop_id);
    return Rows<TicketRow>(q, [](const Query& r) {
      return TicketRow{r.IntAt(0), r.IntAt(1), r.IntAt(2), r.TextAt(3)};
    });
  }

  Error Audit(std::int64_t shop_id, std::string_view actor, std::string_view action,
              std::string_view detail, Millis now) override {
    Query q = Sql("INSERT INTO audit (shop_id, at, actor, action, detail) VALUES (?, ?, ?, ?, ?)");
    q.Int(shop_id).Int(now).Text(actor).Text(action).Text(detail);
    return q.Run();
  }

  Result<std::vector<AuditRow>> AuditTrail(std::int64_t shop_id) override {
    Query q = Sql(
        "SELECT id, shop_id, at, actor, action, detail FROM audit WHERE shop_id = ? ORDER BY id");
    q.Int(shop_id);
    return Rows<AuditRow>(q, [](const Query& r) {
      return AuditRow{r.IntAt(0), r.IntAt(1), r.IntAt(2), r.TextAt(3), r.TextAt(4), r.TextAt(5)};
    });
  }

  Result<ShopDump> Export(std::int64_t shop_id) override {
    // One read transaction, so the dump is one consistent moment of the shop.
    if (Error error = Exec("BEGIN")) return Fail<ShopDump>(*error);
    // The reads inside call the public list methods, which must therefore never begin a
    // transaction: SQLite does not nest BEGIN.
    Result<ShopDump> dump = ExportIn(shop_id);
    if (!dump.ok()) return Fail<ShopDump>(*Rollback(std::move(dump.error)));
    if (Error error = Commit()) return Fail<ShopDump>(*error);
    return dump;
  }

  Error Import(const ShopDump& dump) override {
    if (Error error = Exec("BEGIN IMMEDIATE")) return error;
    if (Error error = ImportIn(dump)) return Rollback(std::move(error));
    return Commit();
  }

 private:
  // The SQL text is the cache key, so it must be fixed text with values left to binding; otherwise
  // the map would grow with every call. Two live Query objects with the same text share one
  // statement and would disturb each other, so one must end before the next begins.
  Query Sql(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return Query(db_, found->second);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      // Finalizing a null statement does nothing, and a failed prepare is not cached, so the next
      // call tries again.
      sqlite3_finalize(stmt);
      return Query(db_, nullptr, std::string("database: ") + sqlite3_errmsg(db_));
    }
    statements_.emplace(sql, stmt);
    return Query(db_, stmt);
  }

  // Collects rows until Step says done. If a step fails midway, the rows read so far are dropped
  // and only the error is returned, so a caller never takes a partial list for a full one.
  template <typename Row, typename Read>
  Result<std::vector<Row>> Rows(Query& q, Read read) {
    std::vector<Row> rows;
    for (;;) {
      Result<bool> row = q.Step();
      if (!row.ok()) return Fail<std::vector<Row>>(*row.error);
      if (!row.value) return Ok(std::move(rows));
      rows.push_back(read(q));
    }
  }

  Error Exec(const char* sql) {
    // SQLite allocates the message, so it is copied into the returned text and then released with
    // sqlite3_free.
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = std::string("database: ") + (message != nullptr ? message : "error");
    sqlite3_free(message);
    return text;
  }
  Error Commit() {
    // A COMMIT that fails, for example because the database is busy, can leave the transaction
    // open. It is rolled back here, or the next BEGIN on this connection would fail.
    if (Error error = Exec("COMMIT")) return Rollback(std::move(error));
    return std::nullopt;
  }
  // Ends a failed transaction; returns the failure that ended it.
  Error Rollback(Error cause) {
    // After some errors, such as a full disk, SQLite has already rolled back by itself. Autocommit
    // is then on again, and a second ROLLBACK would only fail.
    if (sqlite3_get_autocommit(db_) == 0) {
      IgnoreError(Exec("ROLLBACK"), "the failure being returned is what the caller must see");
    }
    return cause;
  }

  // With check_limit, zero or one active key lets the insert go on and two refuse it. The count is
  // reliable only while the caller holds the write lock, as AddKey does. ImportIn skips the check
  // and copies the keys as the dump has them.
  Result<std::int64_t> InsertKey(std::int64_t shop_id, std::string_view hash,
                                 std::string_view label, Millis now, bool check_limit) {
    if (check_limit) {
      Result<std::int64_t> active = Count(shop_id);
      if (!active.ok()) return active;
      if (active.value >= 2) {
        return Fail<std::int64_t>("the shop already has two active keys: revoke one of them first");
      }
    }
    Query q = Sql("INSERT INTO api_keys (shop_id, hash, label, created) VALUES (?, ?, ?, ?)");
    q.Int(shop_id).Text(hash).Text(label).Int(now);
    if (Error error = q.Run()) return Fail<std::int64_t>(*error);
    return Ok<std::int64_t>(sqlite3_last_insert_rowid(db_));
  }

  Result<std::int64_t> Count(std::int64_t shop_id) {
    Query q = Sql("SELECT count(*) FROM api_keys WHERE shop_id = ? AND revoked IS NULL");
    q.Int(shop_id);
    Result<bool> row = q.Step();
    if (!row.ok()) return Fail<std::int64_t>(*row.error);
    return Ok<std::int64_t>(row.value ? q.IntAt(0) : 0);
  }

  // Records the upload's digest; false when the shop already had it.
  Result<bool> NewReceipt(const Intake& intake) {
    // DO NOTHING turns a repeat into a successful insert of zero rows, which the change count
    // below tells apart from a new one. The receipt belongs to the caller's transaction: if a
    // later step fails it is rolled back too, so sending the upload again is not mistaken for a
    // duplicate.
    Query q =
        Sql("INSERT INTO receipts (shop_id, digest, received) VALUES (?, ?, ?) "
            "ON CONFLICT (shop_id, digest) DO NOTHING");
    q.Int(intake.shop_id).Blob(intake.digest).Int(intake.received);
    if (Error error = q.Run()) return Fail<bool>(*error);
    return Ok(sqlite3_changes(db_) > 0);
  }

  // What is known of a Mac before the upload is applied. With found false, id stays 0 and must not
  // be used as a row id.
  struct MacSeen {
    std::int64_t id = 0;
    Digest facts{};
    bool found = false;
  };

  Result<MacSeen> FindMac(std::int64_t shop_id, const std::string& mac_key) {
    Query q = Sql("SELECT id, facts_digest FROM macs WHERE shop_id = ? AND mac_key = ?");
    q.Int(shop_id).Text(mac_key);
    Result<bool> row = q.Step();
    if (!row.ok()) return Fail<MacSeen>(*row.error);
    if (!row.value) return Ok(MacSeen{});
    return Ok(MacSeen{q.IntAt(0), q.DigestAt(1), true});
  }

  // Inserts a Mac with the report's facts; `facts` is the digest stored beside them.
  Result<std::int64_t> InsertMac(const Intake& intake, const std::string& mac_key,
                                 const Digest& facts) {
    const Report& r = intake.report;
    // The phone column is not listed, so a new Mac gets the schema's empty default. First and last
    // seen both start at the time of this upload.
    Query q =
        Sql("INSERT INTO macs (shop_id, mac_key, serial, machine_name, model, os, cpu, filevault, "
            "backup_status, last_backup, ram_gb, ticket_id, technician, customer, first_seen, "
            "last_seen, last_trigger, facts_digest) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    q.Int(intake.shop_id).Text(mac_key).Text(r.serial).Text(r.machine_name).Text(r.model);
    q.Text(r.os).Text(r.cpu).Text(r.filevault).Text(r.backup_status).Text(r.last_backup);
    q.Real(r.ram_gb).Text(r.ticket_id).Text(r.technician).Text(r.customer);
    q.Int(intake.received).Int(intake.received).Text(r.trigger).Blob(facts);
    if (Error error = q.Run()) return Fail<std::int64_t>(*error);
    return Ok<std::int64_t>(sqlite3_last_insert_rowid(db_));
  }

  // A report newer than the Mac's last one replaces its facts; an older one (kept in the spool
  // while the database was away) leaves them.
  Error UpdateMac(std::int64_t mac_id, const Intake& intake, const Digest& facts) {
    const Report& r = intake.report;
    // The time test sits in the WHERE clause. With last_seen at 500, a report received at 400
    // matches no row and the call still succeeds without a change, while one received at 500 or
    // later replaces the facts.
    Query q = Sql(
        "UPDATE macs SET serial = ?, machine_name = ?, model = ?, os = ?, cpu = ?, filevault = ?, "
        "backup_status = ?, last_backup = ?, ram_gb = ?, ticket_id = ?, technician = ?, "
        "customer = ?, last_seen = ?, last_trigger = ?, facts_digest = ? "
        "WHERE id = ? AND last_seen <= ?");
    q.Text(r.serial).Text(r.machine_name).Text(r.model).Text(r.os).Text(r.cpu).Text(r.filevault);
    q.Text(r.backup_status).Text(r.last_backup).Real(r.ram_gb).Text(r.ticket_id);
    q.Text(r.technician).Text(r.customer).Int(intake.received).Text(r.trigger).Blob(facts);
    q.Int(mac_id).Int(intake.received);
    return q.Run();
  }

  Error TouchMac(std::int64_t mac_id, Millis received) {
    // With two arguments max picks the larger value, so a late upload cannot move last_seen back:
    // 500 stays 500 when 400 arrives.
    Query q = Sql("UPDATE macs SET last_seen = max(last_seen, ?) WHERE id = ?");
    q.Int(received).Int(mac_id);
    return q.Run();
  }

  // Opens the Mac's incident of the alert's kind, or raises the one not yet resolved.
  Error OpenOrRaise(const Intake& intake, std::int64_t mac_id, IncidentKind kind, Stored& out) {
    // An acknowledged incident counts as unresolved: it is raised and keeps its state. For
    // example, a first alert at 100 opens a row with count 1, and another of the same kind at 160
    // makes it count 2 with last_seen 160, leaving first_seen at 100. Once the incident is
    // resolved, the next alert opens a new row.
    std::optional<std::int64_t> open_id;
    {
      // The inner block ends the lookup, and so resets its statement, before the same table is
      // written below.
      Query find =
          Sql("SELECT id FROM incidents WHERE mac_id = ? AND kind = ? AND state <> 'resolved'");
      find.Int(mac_id).Text(KindName(kind));
      Result<bool> row = find.Step();
      if (!row.ok()) return row.error;
      if (row.value) open_id = find.IntAt(0);
    }
    if (open_id) {
      std::int64_t id = *open_id;
      Query raise =
          Sql("UPDATE incidents SET count = count + 1, last_seen = max(last_seen, ?), "
              "last_alert = ? WHERE id = ?");
      raise.Int(intake.received).Text(intake.report.alert).Int(id);
      if (Error error = raise.Run()) return error;
      out.raised = id;
      return std::nullopt;
    }
    Query open =
        Sql("INSERT INTO incidents (shop_id, mac_id, kind, first_alert, last_alert, first_seen, "
            "last_seen, count, state) VALUES (?, ?, ?, ?, ?, ?, ?, 1, 'open')");
    open.Int(intake.shop_id).Int(mac_id).Text(KindName(kind)).Text(intake.report.alert);
    open.Text(intake.report.alert).Int(intake.received).Int(intake.received);
    if (Error error = open.Run()) return error;
    out.opened = sqlite3_last_insert_rowid(db_);
    return std::nullopt;
  }

  // Applies one upload inside the transaction Ingest has opened. Tickets are stored as they came;
  // reports update the Mac, its history and perhaps an incident. Any error returned here makes
  // Ingest undo the whole batch.
  Result<Stored> IngestOne(const Intake& intake) {
    Stored out;
    if (intake.kind == Upload::kTickets) {
      Result<bool> fresh = NewReceipt(intake);
      if (!fresh.ok()) return Fail<Stored>(*fresh.error);
      if (!fresh.value) return Ok(Stored{true, {}, {}});
      Query q = Sql("INSERT INTO tickets (shop_id, received, body) VALUES (?, ?, ?)");
      q.Int(intake.shop_id).Int(intake.received).Blob(intake.body);
      if (Error error = q.Run()) return Fail<Stored>(*error);
      return Ok(out);
    }

    const std::string mac_key = MacKey(intake.report);
    const std::optional<IncidentKind> kind = IncidentFor(intake.report.alert);
    Result<MacSeen> mac = FindMac(intake.shop_id, mac_key);
    if (!mac.ok()) return Fail<Stored>(*mac.error);

    // A counter-only upload without an incident leaves no receipt and creates no Mac; it only
    // moves last_seen of a known one. Sending it twice is harmless, because the second call sets
    // the same time.
    if (intake.counter_only && !kind) {
      if (mac.value.found) {
        if (Error error = TouchMac(mac.value.id, intake.received)) return Fail<Stored>(*error);
      }
      return Ok(out);
    }

    // The receipt comes before anything that counts or appends. Without it a repeated upload would
    // add a second event and raise the incident's count again.
    Result<bool> fresh = NewReceipt(intake);
    if (!fresh.ok()) return Fail<Stored>(*fresh.error);
    if (!fresh.value) return Ok(Stored{true, {}, {}});

    std::int64_t mac_id = mac.value.id;
    if (intake.counter_only) {
      // The facts are kept only so the incident has its Mac; no snapshot stands behind them yet.
      if (mac.value.found) {
        if (Error error = TouchMac(mac_id, intake.received)) return Fail<Stored>(*error);
      } else {
        // The blank digest stands for facts without a snapshot, so the first full report that
        // follows differs from it and stores its body.
        Result<std::int64_t> id = InsertMac(intake, mac_key, Digest{});
        if (!id.ok()) return Fail<Stored>(*id.error);
        mac_id = id.value;
      }
    } else {
      const Digest facts = FactsDigest(intake.report);
      if (mac.value.found) {
        if (Error error = UpdateMac(mac_id, intake, facts)) return Fail<Stored>(*error);
        if (Error error = TouchMac(mac_id, intake.received)) return Fail<Stored>(*error);
      } else {
        Result<std::int64_t> id = InsertMac(intake, mac_key, facts);
        if (!id.ok()) return Fail<Stored>(*id.error);
        mac_id = id.value;
      }
      // This compares with the digest FindMac read before UpdateMac replaced it; reading it again
      // here would hide the change. Three reports in order with facts A, A, B give two snapshots
      // but three events.
      if (!mac.value.found || mac.value.facts != facts) {
        Query snap = Sql("INSERT INTO snapshots (mac_id, received, body) VALUES (?, ?, ?)");
        snap.Int(mac_id).Int(intake.received).Blob(intake.body);
        if (Error error = snap.Run()) return Fail<Stored>(*error);
      }
      Query event =
          Sql("INSERT INTO events (mac_id, received, trigger, alert) VALUES (?, ?, ?, ?)");
      event.Int(mac_id).Int(intake.received).Text(intake.report.trigger).Text(intake.report.alert);
      if (Error error = event.Run()) return Fail<Stored>(*error);
    }
    if (kind) {
      if (Error error = OpenOrRaise(intake, mac_id, *kind, out)) return Fail<Stored>(*error);
    }
    return Ok(out);
  }

  // Gathers everything under one shop and fails if the shop is missing. Only active keys are
  // taken, so revoked ones do not travel with the dump.
  Result<ShopDump> ExportIn(std::int64_t shop_id) {
    ShopDump dump;
    {
      Query q = Sql("SELECT id, name, token_id, silent_after, created FROM shops WHERE id = ?");
      q.Int(shop_id);
      Result<bool> row = q.Step();
      if (!row.ok()) return Fail<ShopDump>(*row.error);
      if (!row.value) return Fail<ShopDump>("no shop " + std::to_string(shop_id));
      dump.shop = Shop{q.IntAt(0), q.TextAt(1), q.TextAt(2), q.IntAt(3), q.IntAt(4)};
    }
    Result<std::vector<ApiKey>> keys = ActiveKeys();
    if (!keys.ok()) return Fail<ShopDump>(*keys.error);
    for (ApiKey& key : keys.value) {
      if (key.shop_id == shop_id) dump.keys.push_back(std::move(key));
    }
    // Moves a list into its place in the dump or hands back its error. It is generic because each
    // list has its own row type.
    auto take = [](auto result, auto& into) -> Error {
      if (!result.ok()) return result.error;
      into = std::move(result.value);
      return std::nullopt;
    };
    if (Error e = take(Logins(shop_id), dump.logins)) return Fail<ShopDump>(*e);
    if (Error e = take(Macs(shop_id), dump.macs)) return Fail<ShopDump>(*e);
    if (Error e = take(Incidents(shop_id), dump.incidents)) return Fail<ShopDump>(*e);
    if (Error e = take(Tickets(shop_id), dump.tickets)) return Fail<ShopDump>(*e);
    if (Error e = take(AuditTrail(shop_id), dump.audit)) return Fail<ShopDump>(*e);
    // Events and snapshots carry no shop_id, so they are reached through the shop's Macs, which
    // must be loaded first.
    for (const MacRow& mac : dump.macs) {
      Result<std::vector<EventRow>> events = Events(mac.id);
      if (!events.ok()) return Fail<ShopDump>(*events.error);
      dump.events.insert(dump.events.end(), events.value.begin(), events.value.end());
      Result<std::vector<SnapshotRow>> snapshots = Snapshots(mac.id);
      if (!snapshots.ok()) return Fail<ShopDump>(*snapshots.error);
      dump.snapshots.insert(dump.snapshots.end(), snapshots.value.begin(), snapshots.value.end());
    }
    Query q = Sql("SELECT digest, received FROM receipts WHERE shop_id = ?");
    q.Int(shop_id);
    Result<std::vector<Receipt>> receipts = Rows<Receipt>(q, [](const Query& r) {
      return Receipt{r.DigestAt(0), r.IntAt(1)};
    });
    if (!receipts.ok()) return Fail<ShopDump>(*receipts.error);
    dump.receipts = std::move(receipts.value);
    return Ok(std::move(dump));
  }

  // Writes the dump as a new shop with new ids, parents before children because foreign keys are
  // enforced. A token_id already present in this database stops the import at the first insert,
  // and Import rolls back whatever was written before an error.
  Error ImportIn(const ShopDump& dump) {
    Query shop =
        Sql("INSERT INTO shops (name, token_id, silent_after, created) VALUES (?, ?, ?, ?)");
    shop.Text(dump.shop.name).Text(dump.shop.token_id).Int(dump.shop.silent_after);
    shop.Int(dump.shop.created);
    if (Error error = shop.Run()) return error;
    const std::int64_t shop_id = sqlite3_last_insert_rowid(db_);

    for (const ApiKey& key : dump.keys) {
      Result<std::int64_t> id = InsertKey(shop_id, key.hash, key.label, key.created, false);
      if (!id.ok()) return id.error;
    }
    for (const LoginRow& login : dump.logins) {
      Result<std::int64_t> id =
          AddLogin(shop_id, login.user, login.password_hash, login.role, login.created);
      if (!id.ok()) return id.error;
    }
    // Maps each Mac's id in the dump to its id here. If Mac 7 is inserted as 12, an event that
    // names 7 is written with 12.
    std::map<std::int64_t, std::int64_t> mac_ids;
    for (const MacRow& m : dump.macs) {
      Query q = Sql(
          "INSERT INTO macs (shop_id, mac_key, serial, machine_name, model, os, cpu, filevault, "
          "backup_status, last_backup, ram_gb, ticket_id, technician, customer, phone, "
          "first_seen, last_seen, last_trigger, facts_digest) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      q.Int(shop_id).Text(m.mac_key).Text(m.serial).Text(m.machine_name).Text(m.model);
      q.Text(m.os).Text(m.cpu).Text(m.filevault).Text(m.backup_status).Text(m.last_backup);
      q.Real(m.ram_gb).Text(m.ticket_id).Text(m.technician).Text(m.customer).Text(m.phone);
      q.Int(m.first_seen).Int(m.last_seen).Text(m.last_trigger).Blob(m.facts);
      if (Error error = q.Run()) return error;
      mac_ids[m.id] = sqlite3_last_insert_rowid(db_);
    }
    auto mac_of = [&](std::int64_t old_id) -> Result<std::int64_t> {
      auto found = mac_ids.find(old_id);
      // Stops the import instead of dropping the row or attaching it to another shop's Mac that
      // happens to have that id.
      if (found == mac_ids.end()) {
        return Fail<std::int64_t>("a row names a Mac the shop does not have");
      }
      return Ok(found->second);
    };
    for (const EventRow& e : dump.events) {
      Result<std::int64_t> mac_id = mac_of(e.mac_id);
      if (!mac_id.ok()) return mac_id.error;
      Query q = Sql("INSERT INTO events (mac_id, received, trigger, alert) VALUES (?, ?, ?, ?)");
      q.Int(mac_id.value).Int(e.received).Text(e.trigger).Text(e.alert);
      if (Error error = q.Run()) return error;
    }
    for (const SnapshotRow& s : dump.snapshots) {
      Result<std::int64_t> mac_id = mac_of(s.mac_id);
      if (!mac_id.ok()) return mac_id.error;
      Query q = Sql("INSERT INTO snapshots (mac_id, received, body) VALUES (?, ?, ?)");
      q.Int(mac_id.value).Int(s.received).Blob(s.body);
      if (Error error = q.Run()) return error;
    }
    for (const IncidentRow& i : dump.incidents) {
      Result<std::int64_t> mac_id = mac_of(i.mac_id);
      if (!mac_id.ok()) return mac_id.error;
      Query q =
          Sql("INSERT INTO incidents (shop_id, mac_id, kind, first_alert, last_alert, first_seen, "
              "last_seen, count, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
      q.Int(shop_id).Int(mac_id.value).Text(KindName(i.kind)).Text(i.first_alert);
      q.Text(i.last_alert).Int(i.first_seen).Int(i.last_seen).Int(i.count);
      q.Text(StateName(i.state));
      if (Error error = q.Run()) return error;
    }
    for (const TicketRow& t : dump.tickets) {
      Query q = Sql("INSERT INTO tickets (shop_id, received, body) VALUES (?, ?, ?)");
      q.Int(shop_id).Int(t.received).Blob(t.body);
      if (Error error = q.Run()) return error;
    }
    for (const AuditRow& a : dump.audit) {
      // The entry's own time is passed as the current time, so the trail keeps its original dates.
      if (Error error = Audit(shop_id, a.actor, a.action, a.detail, a.at)) return error;
    }
    // With the receipts carried over, an upload the shop sent before the move is still recognised
    // as a duplicate. This insert has no conflict clause, so a digest listed twice fails the
    // import.
    for (const Receipt& r : dump.receipts) {
      Query q = Sql("INSERT INTO receipts (shop_id, digest, received) VALUES (?, ?, ?)");
      q.Int(shop_id).Blob(r.digest).Int(r.received);
      if (Error error = q.Run()) return error;
    }
    return std::nullopt;
  }

  // Owned by the store from construction on and closed in its destructor.
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> statements_;
};

}  // namespace

// On success the caller owns the store, ready for use with its schema in place. O_NOFOLLOW makes
// the open fail when the last part of the path is a symbolic link.
Result<std::unique_ptr<Store>> OpenSqliteStore(const std::string& path) {
  using Out = std::unique_ptr<Store>;
  // The file holds key hashes and customers' names: it is made owner-only before SQLite opens
  // it (SQLite gives its journal files the database file's mode).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Fail<Out>("cannot open the database " + path + ": " + std::strerror(errno));
  }
  ::close(fd);
  // The descriptor is closed before SQLite opens the file for a reason: POSIX drops a process's
  // locks on a file when it closes any descriptor of it, so a later close would release the locks
  // SQLite holds.
  sqlite3* db = nullptr;
  int code =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (code != SQLITE_OK) {
    std::string text = "cannot open the database " + path + ": " +
                       (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code));
    // A failed open usually still gives a handle, which has to be closed; its message is copied
    // out first. Closing a null handle does nothing.
    sqlite3_close(db);
    return Fail<Out>(text);
  }
  // From here the store owns the connection, so an early return on a failed Configure or Prepare
  // closes it.
  auto store = std::make_unique<SqliteStore>(db);
  if (Error error = store->Configure()) return Fail<Out>(path + ": " + *error);
  if (Error error = store->Prepare()) return Fail<Out>(path + ": " + *error);
  return Ok<Out>(std::move(store));
}

}  // namespace shop
