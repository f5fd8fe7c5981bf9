// The store's contract, run against both engines: the same suite on a SQLite file in a temp
// folder and on a database of its own on the run's PostgreSQL server (tests/support/postgres.sh).
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shop/store.h"
#include "support/postgres_db.h"
#include "support/sandbox.h"

namespace shop {

// Names the engine in test failures (found by argument-dependent lookup, so beside the type's
// namespace rather than in this file's private one).
void PrintTo(Database::Engine engine, std::ostream* out);
void PrintTo(Database::Engine engine, std::ostream* out) {
  *out << (engine == Database::Engine::kSqlite ? "SQLite" : "PostgreSQL");
}

namespace {

using namespace std::string_literals;
using testing_support::ReadText;
using testing_support::TempDir;

constexpr Millis kDay = 24LL * 3600 * 1000;
constexpr Millis kMarch2025 = 1741996800000;     // 2025-03-15 00:00 UTC
constexpr Millis kDecember2026 = 1796083200000;  // 2026-12-01 00:00 UTC

// ---- The PostgreSQL server of this test run ----

std::string ServerAddress() {
  std::string url = ReadText(std::string(TRELLAX_TEST_POSTGRES_DIR) + "/url");
  while (!url.empty() && (url.back() == '\n' || url.back() == ' ')) url.pop_back();
  return url;
}

struct PgConnection {
  explicit PgConnection(const std::string& address) : conn(PQconnectdb(address.c_str())) {
    PQsetNoticeProcessor(
        conn, [](void* /*arg*/, const char* /*message*/) {}, nullptr);
  }
  ~PgConnection() { PQfinish(conn); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  bool ok() const { return PQstatus(conn) == CONNECTION_OK; }
  std::string error() const { return PQerrorMessage(conn); }
  // Runs a command; its first value, or the error text prefixed with "error: ".
  std::string Run(const std::string& sql) const {
    PGresult* result = PQexec(conn, sql.c_str());
    std::string out;
    ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_TUPLES_OK) {
      if (PQntuples(result) > 0) out = PQgetvalue(result, 0, 0);
    } else if (status != PGRES_COMMAND_OK) {
      out = std::string("error: ") + PQresultErrorMessage(result);
    }
    PQclear(result);
    return out;
  }
  PGconn* conn;
};

// A database of its own for one test, dropped after it (the run's server holds many tests').
class ScratchDatabase {
 public:
  ScratchDatabase() {
    Result<std::string> fresh = testing_support::FreshPostgresDatabase();
    address_ = fresh.value;
    error_ = fresh.error.value_or("");
  }
  ~ScratchDatabase() {
    if (address_.empty()) return;
    const std::string name = address_.substr(address_.rfind('/') + 1);
    IgnoreError(testing_support::PostgresCommand(
                    ServerAddress(), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"),
                "the whole server goes when the run ends");
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::string error_;
};

// ---- Uploads ----

Report MakeReport(const std::string& serial, const std::string& alert = "",
                  const std::string& os = "macOS 14.5") {
  Report report;
  report.token_id = "SHOP-TEST00000001";
  report.serial = serial;
  report.machine_name = "Front desk " + serial;
  report.model = "MacBookPro18,3";
  report.os = os;
  report.cpu = "Apple M1 Pro";
  report.ram_gb = 16;
  report.ticket_id = "T-100";
  report.technician = "Ana";
  report.customer = "Mrs Example";
  report.filevault = "On";
  report.backup_status = "OK";
  report.last_backup = "2026-12-01 10:00";
  report.trigger = alert.empty() ? "Scheduled" : "Alert";
  report.alert = alert;
  return report;
}

// A report upload; its body differs with the time, as the agent's time stamp does.
Intake ReportIntake(std::int64_t shop_id, Millis received, const Report& report,
                    bool counter_only = false) {
  Intake intake;
  intake.kind = Upload::kReport;
  intake.shop_id = shop_id;
  intake.received = received;
  intake.report = report;
  intake.counter_only = counter_only;
  intake.body = "{\"Serial\":\"" + report.serial + "\",\"OS\":\"" + report.os +
                "\",\"LastAlertDetail\":\"" + report.alert + "\",\"Timestamp\":\"" +
                std::to_string(received) + "\"}";
  intake.digest = DigestOf(intake.body);
  return intake;
}

Intake TicketIntake(std::int64_t shop_id, Millis received, const std::string& body) {
  Intake intake;
  intake.kind = Upload::kTickets;
  intake.shop_id = shop_id;
  intake.received = received;
  intake.body = body;
  intake.digest = DigestOf(body);
  return intake;
}

template <typename T>
T Must(Result<T> result) {
  EXPECT_TRUE(result.ok()) << result.error;
  return std::move(result.value);
}

// Everything a store holds of a shop, without the ids (which differ between stores) and with
// each row naming its Mac by key: two stores holding the same shop describe it alike.
std::string Describe(Store& store, const Shop& shop) {
  std::ostringstream out;
  out << "shop " << shop.name << " " << shop.token_id << " " << shop.silent_after << " "
      << shop.created << "\n";
  for (const ApiKey& key : Must(store.ActiveKeys())) {
    if (key.shop_id == shop.id) out << "key " << key.hash << " " << key.label << "\n";
  }
  for (const LoginRow& login : Must(store.Logins(shop.id))) {
    out << "login " << login.user << " " << login.password_hash << " " << RoleName(login.role)
        << "\n";
  }
  std::map<std::int64_t, std::string> keys;
  for (const MacRow& m : Must(store.Macs(shop.id))) {
    keys[m.id] = m.mac_key;
    out << "mac " << m.mac_key << "|" << m.serial << "|" << m.machine_name << "|" << m.model << "|"
        << m.os << "|" << m.cpu << "|" << m.filevault << "|" << m.backup_status << "|"
        << m.last_backup << "|" << m.ram_gb << "|" << m.ticket_id << "|" << m.technician << "|"
        << m.customer << "|" << m.phone << "|" << m.first_seen << "|" << m.last_seen << "|"
        << m.last_trigger << "|" << Hex(m.facts) << "\n";
    for (const EventRow& e : Must(store.Events(m.id))) {
      out << "  event " << e.received << " " << e.trigger << " " << e.alert << "\n";
    }
    for (const SnapshotRow& s : Must(store.Snapshots(m.id))) {
      out << "  snapshot " << s.received << " " << s.body << "\n";
    }
  }
  for (const IncidentRow& i : Must(store.Incidents(shop.id))) {
    out << "incident " << keys[i.mac_id] << " " << KindName(i.kind) << " " << i.first_alert << " | "
        << i.last_alert << " " << i.first_seen << " " << i.last_seen << " " << i.count << " "
        << StateName(i.state) << "\n";
  }
  for (const TicketRow& t : Must(store.Tickets(shop.id))) {
    out << "ticket " << t.received << " " << t.body << "\n";
  }
  for (const AuditRow& a : Must(store.AuditTrail(shop.id))) {
    out << "audit " << a.at << " " << a.actor << " " << a.action << " " << a.detail << "\n";
  }
  return out.str();
}

// ---- The suite, once per engine ----

class StoreTest : public ::testing::TestWithParam<Database::Engine> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(database_ = NewDatabase());
    Result<std::unique_ptr<Store>> opened = OpenStore(database_);
    ASSERT_TRUE(opened.ok()) << opened.error;
    store_ = std::move(opened.value);
    shop_ = Must(store_->AddShop("Bench One", "SHOP-TEST00000001", 1000));
  }

  // A new, empty database of the engine under test.
  Database NewDatabase() {
    if (GetParam() == Database::Engine::kSqlite) {
      return {Database::Engine::kSqlite,
              folder_.path() + "/shop" + std::to_string(++sqlite_files_) + ".db"};
    }
    scratch_.push_back(std::make_unique<ScratchDatabase>());
    EXPECT_EQ(scratch_.back()->error(), "");
    return {Database::Engine::kPostgres, scratch_.back()->address()};
  }

  std::vector<Stored> Ingest(const std::vector<Intake>& batch) {
    Result<std::vector<Stored>> stored = store_->Ingest(batch);
    EXPECT_TRUE(stored.ok()) << stored.error;
    EXPECT_EQ(stored.value.size(), stored.ok() ? batch.size() : 0);
    return stored.value;
  }
  Stored IngestOne(const Intake& intake) {
    std::vector<Stored> stored = Ingest({intake});
    return stored.empty() ? Stored{} : stored[0];
  }
  MacRow OnlyMac() {
    std::vector<MacRow> macs = Must(store_->Macs(shop_.id));
    EXPECT_EQ(macs.size(), 1U);
    return macs.empty() ? MacRow{} : macs[0];
  }

  TempDir folder_;
  int sqlite_files_ = 0;
  std::vector<std::unique_ptr<ScratchDatabase>> scratch_;
  Database database_;
  std::unique_ptr<Store> store_;
  Shop shop_;
};

TEST_P(StoreTest, PreparesAgainWithoutLosingRows) {
  ASSERT_EQ(store_->Prepare(), std::nullopt);
  ASSERT_EQ(store_->Prepare(), std::nullopt);
  Result<std::unique_ptr<Store>> again = OpenStore(database_);
  ASSERT_TRUE(again.ok()) << again.error;
  std::vector<Shop> shops = Must(again.value->Shops());
  ASSERT_EQ(shops.size(), 1U);
  EXPECT_EQ(shops[0].token_id, "SHOP-TEST00000001");
  EXPECT_EQ(shops[0].name, "Bench One");
  EXPECT_EQ(shops[0].created, 1000);
}

TEST_P(StoreTest, ShopsKeysLoginsAndAudit) {
  Shop other = Must(store_->AddShop("Bench Two", "SHOP-TEST00000002", 2000));
  EXPECT_FALSE(store_->AddShop("Copy", "SHOP-TEST00000002", 3000).ok()) << "token taken";

  std::int64_t first = Must(store_->AddKey(shop_.id, "hash-1", "front", 10));
  std::int64_t second = Must(store_->AddKey(shop_.id, "hash-2", "back", 11));
  Result<std::int64_t> third = store_->AddKey(shop_.id, "hash-3", "spare", 12);
  ASSERT_FALSE(third.ok());
  EXPECT_NE(third.error->find("revoke"), std::string::npos) << third.error;
  // Another shop's keys are counted apart.
  std::int64_t theirs = Must(store_->AddKey(other.id, "hash-4", "other", 13));
  EXPECT_FALSE(store_->AddKey(other.id, "hash-1", "same hash", 14).ok()) << "hash taken";

  EXPECT_NE(store_->RevokeKey(other.id, first, 20), std::nullopt) << "another shop's key";
  ASSERT_EQ(store_->RevokeKey(shop_.id, first, 20), std::nullopt);
  EXPECT_NE(store_->RevokeKey(shop_.id, first, 21), std::nullopt) << "already revoked";
  std::int64_t fresh = Must(store_->AddKey(shop_.id, "hash-3", "spare", 22));

  std::vector<std::pair<std::int64_t, std::string>> active;
  for (const ApiKey& key : Must(store_->ActiveKeys())) active.emplace_back(key.id, key.hash);
  EXPECT_EQ(active, (std::vector<std::pair<std::int64_t, std::string>>{
                        {second, "hash-2"}, {theirs, "hash-4"}, {fresh, "hash-3"}}));

  Must(store_->AddLogin(shop_.id, "ana", "$argon2id$x", Role::kShopAdmin, 30));
  Must(store_->AddLogin(shop_.id, "ben", "$argon2id$y", Role::kTechnician, 31));
  EXPECT_FALSE(store_->AddLogin(shop_.id, "ana", "$argon2id$z", Role::kTechnician, 32).ok());
  std::vector<LoginRow> logins = Must(store_->Logins(shop_.id));
  ASSERT_EQ(logins.size(), 2U);
  EXPECT_EQ(logins[0].user, "ana");
  EXPECT_EQ(logins[0].role, Role::kShopAdmin);
  EXPECT_EQ(logins[1].password_hash, "$argon2id$y");
  EXPECT_TRUE(Must(store_->Logins(other.id)).empty());

  ASSERT_EQ(store_->Audit(shop_.id, "ana", "key.revoke", "key 1", 40), std::nullopt);
  std::vector<AuditRow> trail = Must(store_->AuditTrail(shop_.id));
  ASSERT_EQ(trail.size(), 1U);
  EXPECT_EQ(trail[0].actor + " " + trail[0].action + " " + trail[0].detail, "ana key.revoke key 1");
  EXPECT_EQ(trail[0].at, 40);
}

TEST_P(StoreTest, ReportKeepsMacEventAndSnapshotOnlyWhenFactsChange) {
  Intake first = ReportIntake(shop_.id, 5000, MakeReport("C02AAA"));
  Stored stored = IngestOne(first);
  EXPECT_FALSE(stored.duplicate);
  EXPECT_FALSE(stored.opened || stored.raised);

  MacRow mac = OnlyMac();
  EXPECT_EQ(mac.mac_key, MacKey(first.report));
  EXPECT_EQ(mac.serial, "C02AAA");
  EXPECT_EQ(mac.machine_name, "Front desk C02AAA");
  EXPECT_EQ(mac.os, "macOS 14.5");
  EXPECT_EQ(mac.ram_gb, 16);
  EXPECT_EQ(mac.customer, "Mrs Example");
  EXPECT_EQ(mac.first_seen, 5000);
  EXPECT_EQ(mac.last_seen, 5000);
  EXPECT_EQ(mac.last_trigger, "Scheduled");
  std::vector<SnapshotRow> snapshots = Must(store_->Snapshots(mac.id));
  ASSERT_EQ(snapshots.size(), 1U);
  EXPECT_EQ(snapshots[0].body, first.body);

  // Same facts, another alert: one more event, no second snapshot.
  Intake same = ReportIntake(shop_.id, 6000, MakeReport("C02AAA", "INFO: checked"));
  IngestOne(same);
  EXPECT_EQ(Must(store_->Snapshots(mac.id)).size(), 1U);
  // Changed facts: the Mac takes them and a snapshot keeps the body.
  Intake updated = ReportIntake(shop_.id, 7000, MakeReport("C02AAA", "", "macOS 15.1"));
  IngestOne(updated);
  snapshots = Must(store_->Snapshots(mac.id));
  ASSERT_EQ(snapshots.size(), 2U);
  EXPECT_EQ(snapshots[1].body, updated.body);
  EXPECT_EQ(snapshots[1].received, 7000);

  mac = OnlyMac();
  EXPECT_EQ(mac.os, "macOS 15.1");
  EXPECT_EQ(mac.first_seen, 5000);
  EXPECT_EQ(mac.last_seen, 7000);
  std::vector<EventRow> events = Must(store_->Events(mac.id));
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].received, 5000);
  EXPECT_EQ(events[1].received, 6000);
  EXPECT_EQ(events[1].trigger, "Alert");
  EXPECT_EQ(events[1].alert, "INFO: checked");
  EXPECT_EQ(events[1].mac_id, mac.id);

  // A report kept in the spool and stored late leaves the newer facts in place.
  IngestOne(ReportIntake(shop_.id, 5500, MakeReport("C02AAA", "", "macOS 13.0")));
  mac = OnlyMac();
  EXPECT_EQ(mac.os, "macOS 15.1");
  EXPECT_EQ(mac.last_seen, 7000);
  EXPECT_EQ(Must(store_->Events(mac.id)).size(), 4U);
}

TEST_P(StoreTest, DuplicateIsStoredOnce) {
  Intake report = ReportIntake(shop_.id, 5000, MakeReport("C02AAA", "SCAM_LOCKUP_DETECTED: x"));
  Intake ticket = TicketIntake(shop_.id, 5000, "ticket,1\n");
  // Within one batch and in a later one.
  std::vector<Stored> stored = Ingest({report, ticket, report});
  ASSERT_EQ(stored.size(), 3U);
  EXPECT_FALSE(stored[0].duplicate);
  EXPECT_TRUE(stored[2].duplicate);
  EXPECT_FALSE(stored[2].raised || stored[2].opened);
  stored = Ingest({ticket, report});
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_TRUE(stored[0].duplicate);
  EXPECT_TRUE(stored[1].duplicate);

  MacRow mac = OnlyMac();
  EXPECT_EQ(Must(store_->Events(mac.id)).size(), 1U);
  EXPECT_EQ(Must(store_->Tickets(shop_.id)).size(), 1U);
  std::vector<IncidentRow> incidents = Must(store_->Incidents(shop_.id));
  ASSERT_EQ(incidents.size(), 1U);
  EXPECT_EQ(incidents[0].count, 1);

  // The same bytes from another shop are that shop's first copy.
  Shop other = Must(store_->AddShop("Bench Two", "SHOP-TEST00000002", 2000));
  Intake theirs = report;
  theirs.shop_id = other.id;
  EXPECT_FALSE(IngestOne(theirs).duplicate);
}

TEST_P(StoreTest, IncidentsOpenOncePerMacAndKind) {
  struct Step {
    std::string serial;
    std::string alert;
    std::string expect;  // "opened N", "raised N" (N: the order of opening), or "none"
  };
  const std::vector<Step> steps = {
      {"C02AAA", "SCAM_LOCKUP_DETECTED: scam page", "opened 1"},
      {"C02AAA", "SCAM_LOCKUP_DETECTED: again", "raised 1"},
      {"C02AAA", "RAT_KILL_FAILED: AnyDesk", "opened 2"},
      {"C02AAA", "RAT_UNINSTALL_FAILED: AnyDesk", "raised 2"},
      {"C02AAA", "INFO: nothing to see", "none"},
      {"C02AAA", "UNTRUSTED_FILE: /tmp/x", "opened 3"},
      {"C02BBB", "SCAM_LOCKUP_DETECTED: other Mac", "opened 4"},
      {"C02AAA", "SCAM_LOCKUP_DETECTED: third", "raised 1"},
  };
  std::vector<std::int64_t> opened;
  Millis at = 10000;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.serial + " " + step.alert);
    Stored stored =
        IngestOne(ReportIntake(shop_.id, at += 1000, MakeReport(step.serial, step.alert)));
    std::string got = "none";
    if (stored.opened) {
      opened.push_back(*stored.opened);
      got = "opened " + std::to_string(opened.size());
    }
    for (std::size_t i = 0; stored.raised && i < opened.size(); ++i) {
      if (opened[i] == *stored.raised) got = "raised " + std::to_string(i + 1);
    }
    EXPECT_EQ(got, step.expect);
    EXPECT_FALSE(stored.opened && stored.raised);
  }

  std::vector<IncidentRow> incidents = Must(store_->Incidents(shop_.id));
  ASSERT_EQ(incidents.size(), 4U);
  const IncidentRow& scam = incidents[0];
  EXPECT_EQ(scam.kind, IncidentKind::kScam);
  EXPECT_EQ(scam.count, 3);
  EXPECT_EQ(scam.first_alert, "SCAM_LOCKUP_DETECTED: scam page");
  EXPECT_EQ(scam.last_alert, "SCAM_LOCKUP_DETECTED: third");
  EXPECT_EQ(scam.first_seen, 11000);
  EXPECT_EQ(scam.last_seen, 18000);
  EXPECT_EQ(scam.state, IncidentState::kOpen);
  EXPECT_EQ(incidents[1].kind, IncidentKind::kToolNotStopped);
  EXPECT_EQ(incidents[1].count, 2);
  EXPECT_EQ(incidents[3].count, 1);
  EXPECT_NE(incidents[3].mac_id, scam.mac_id);
}

TEST_P(StoreTest, CounterOnlyStoresTheIncidentPartAlone) {
  const Report scam = MakeReport("C02AAA", "SCAM_LOCKUP_DETECTED: page");
  // An alert that opens nothing, from a Mac never seen: nothing at all.
  Stored stored = IngestOne(ReportIntake(shop_.id, 1000, MakeReport("C02AAA", "INFO: x"), true));
  EXPECT_FALSE(stored.duplicate || stored.opened || stored.raised);
  EXPECT_TRUE(Must(store_->Macs(shop_.id)).empty());

  stored = IngestOne(ReportIntake(shop_.id, 2000, scam, true));
  ASSERT_TRUE(stored.opened);
  stored = IngestOne(ReportIntake(shop_.id, 3000, scam, true));
  ASSERT_TRUE(stored.raised);
  MacRow mac = OnlyMac();
  EXPECT_EQ(mac.last_seen, 3000);
  EXPECT_TRUE(Must(store_->Events(mac.id)).empty());
  EXPECT_TRUE(Must(store_->Snapshots(mac.id)).empty());
  std::vector<IncidentRow> incidents = Must(store_->Incidents(shop_.id));
  ASSERT_EQ(incidents.size(), 1U);
  EXPECT_EQ(incidents[0].count, 2);
  EXPECT_EQ(incidents[0].last_seen, 3000);

  // Over the limit without an incident: only the Mac's last-seen time moves.
  stored = IngestOne(ReportIntake(shop_.id, 4000, MakeReport("C02AAA", "INFO: y"), true));
  EXPECT_FALSE(stored.duplicate || stored.opened || stored.raised);
  mac = OnlyMac();
  EXPECT_EQ(mac.last_seen, 4000);
  EXPECT_TRUE(Must(store_->Events(mac.id)).empty());
  EXPECT_EQ(Must(store_->Incidents(shop_.id))[0].count, 2);

  // The first full report of that Mac keeps its snapshot.
  IngestOne(ReportIntake(shop_.id, 5000, MakeReport("C02AAA")));
  EXPECT_EQ(Must(store_->Snapshots(mac.id)).size(), 1U);
  EXPECT_EQ(Must(store_->Events(mac.id)).size(), 1U);
}

TEST_P(StoreTest, TicketsKeepTheirBytes) {
  const std::string body = "id,name\n1,caf\xc3\xa9\n\x00\xff\xfe tail"s;
  Stored stored = IngestOne(TicketIntake(shop_.id, 9000, body));
  EXPECT_FALSE(stored.duplicate);
  IngestOne(TicketIntake(shop_.id, 9100, "second"));
  std::vector<TicketRow> tickets = Must(store_->Tickets(shop_.id));
  ASSERT_EQ(tickets.size(), 2U);
  EXPECT_EQ(tickets[0].body, body);
  EXPECT_EQ(tickets[0].received, 9000);
  EXPECT_EQ(tickets[0].shop_id, shop_.id);
  EXPECT_EQ(tickets[1].body, "second");
}

TEST_P(StoreTest, HostileTextIsStoredAsData) {
  Report report = MakeReport("C02'); DROP TABLE macs;--", "SCAM_LOCKUP_DETECTED: a\"b'c");
  report.customer = "nul\0inside \xff\xfe bad bytes"s;
  report.machine_name = "$1 %s \\x00";
  Intake intake = ReportIntake(shop_.id, 1000, report);
  intake.body = "{\"x\":\"\0\xff\"}"s;
  intake.digest = DigestOf(intake.body);
  Stored stored = IngestOne(intake);
  EXPECT_TRUE(stored.opened);
  MacRow mac = OnlyMac();
  EXPECT_EQ(mac.serial, "C02'); DROP TABLE macs;--");
  EXPECT_EQ(mac.machine_name, "$1 %s \\x00");
  // Bytes that are not text may come back replaced, never lost with the rest of the row.
  EXPECT_EQ(mac.customer.substr(0, 3), "nul");
  EXPECT_NE(mac.customer.find("bad bytes"), std::string::npos) << mac.customer;
  std::vector<SnapshotRow> snapshots = Must(store_->Snapshots(mac.id));
  ASSERT_EQ(snapshots.size(), 1U);
  EXPECT_EQ(snapshots[0].body, intake.body);
  EXPECT_EQ(Must(store_->Incidents(shop_.id))[0].first_alert, "SCAM_LOCKUP_DETECTED: a\"b'c");
}

TEST_P(StoreTest, FailingBatchLeavesNothing) {
  Intake good = ReportIntake(shop_.id, 1000, MakeReport("C02AAA", "SCAM_LOCKUP_DETECTED: x"));
  Intake ticket = TicketIntake(shop_.id, 1000, "a ticket");
  Intake orphan = ReportIntake(shop_.id + 1000, 1000, MakeReport("C02BBB"));  // no such shop
  Result<std::vector<Stored>> stored = store_->Ingest(std::vector<Intake>{good, ticket, orphan});
  ASSERT_FALSE(stored.ok());
  EXPECT_TRUE(Must(store_->Macs(shop_.id)).empty());
  EXPECT_TRUE(Must(store_->Incidents(shop_.id)).empty());
  EXPECT_TRUE(Must(store_->Tickets(shop_.id)).empty());
  // Nor their receipts: the same uploads are new afterwards, and the store still works.
  std::vector<Stored> again = Ingest({good, ticket});
  ASSERT_EQ(again.size(), 2U);
  EXPECT_FALSE(again[0].duplicate);
  EXPECT_TRUE(again[0].opened);
  EXPECT_FALSE(again[1].duplicate);
}

// Fills a SQLite store with two shops of every kind of row.
void Fill(Store& store) {
  Shop one = Must(store.AddShop("Bench One", "SHOP-COPY00000001", 100));
  Shop two = Must(store.AddShop("Bench Two", "SHOP-COPY00000002", 200));
  Must(store.AddKey(one.id, "hash-a", "front", 101));
  std::int64_t revoked = Must(store.AddKey(one.id, "hash-b", "old", 102));
  ASSERT_EQ(store.RevokeKey(one.id, revoked, 103), std::nullopt);
  Must(store.AddKey(two.id, "hash-c", "two", 201));
  Must(store.AddLogin(one.id, "ana", "$argon2id$a", Role::kShopAdmin, 104));
  ASSERT_EQ(store.Audit(one.id, "ana", "login", "from 127.0.0.1", 105), std::nullopt);
  // Events in two months far apart (two PostgreSQL partitions), an incident, a ticket.
  Must(store.Ingest(std::vector<Intake>{
      ReportIntake(one.id, kMarch2025, MakeReport("C02AAA")),
      ReportIntake(one.id, kDecember2026, MakeReport("C02AAA", "SCAM_LOCKUP_DETECTED: x")),
      ReportIntake(one.id, kDecember2026 + 1, MakeReport("C02AAA", "SCAM_LOCKUP_DETECTED: y")),
      ReportIntake(one.id, kDecember2026 + 2, MakeReport("C02BBB", "", "macOS 15.0")),
      TicketIntake(one.id, kDecember2026 + 3, "bench\0ticket"s),
      ReportIntake(two.id, kDecember2026, MakeReport("C02CCC", "RAT_KILL_FAILED: x")),
  }));
}

TEST_P(StoreTest, CopyFromSqliteKeepsEverything) {
  TempDir source_folder;
  Result<std::unique_ptr<Store>> source =
      OpenStore({Database::Engine::kSqlite, source_folder.path() + "/source.db"});
  ASSERT_TRUE(source.ok()) << source.error;
  ASSERT_NO_FATAL_FAILURE(Fill(*source.value));
  Result<std::unique_ptr<Store>> target = OpenStore(NewDatabase());
  ASSERT_TRUE(target.ok()) << target.error;

  ASSERT_EQ(CopyStore(*source.value, *target.value), std::nullopt);
  std::vector<Shop> from = Must(source.value->Shops());
  std::vector<Shop> to = Must(target.value->Shops());
  ASSERT_EQ(to.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Describe(*target.value, to[i]), Describe(*source.value, from[i]));
  }
  // The receipts came along: an upload stored before the copy is a duplicate after it, and the
  // facts' digest too: a report with the same facts adds no snapshot.
  std::vector<Stored> stored = Must(target.value->Ingest(std::vector<Intake>{
      ReportIntake(to[0].id, kMarch2025, MakeReport("C02AAA")),
      ReportIntake(to[0].id, kDecember2026 + 10, MakeReport("C02BBB", "", "macOS 15.0"))}));
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_TRUE(stored[0].duplicate);
  EXPECT_FALSE(stored[1].duplicate);
  for (const MacRow& mac : Must(target.value->Macs(to[0].id))) {
    EXPECT_EQ(Must(target.value->Snapshots(mac.id)).size(), 1U) << mac.serial;
  }

  // A second copy would repeat a token: refused, and the target is as it was.
  const std::string before = Describe(*target.value, to[1]);
  Error refused = CopyStore(*source.value, *target.value);
  ASSERT_NE(refused, std::nullopt);
  EXPECT_NE(refused->find("SHOP-COPY00000001"), std::string::npos) << refused;
  EXPECT_EQ(Must(target.value->Shops()).size(), 2U);
  EXPECT_EQ(Describe(*target.value, to[1]), before);
}

// The file holds customers' names and key hashes: owner-only, and written ahead so a commit is
// one flush.
TEST(SqliteStoreTest, FileIsOwnerOnlyAndWrittenAhead) {
  TempDir folder;
  const std::string path = folder.path() + "/shop.db";
  Result<std::unique_ptr<Store>> store = OpenStore({Database::Engine::kSqlite, path});
  ASSERT_TRUE(store.ok()) << store.error;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

std::string EngineName(const ::testing::TestParamInfo<Database::Engine>& info) {
  return info.param == Database::Engine::kSqlite ? "Sqlite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest,
                         ::testing::Values(Database::Engine::kSqlite, Database::Engine::kPostgres),
                         EngineName);

// ---- What only PostgreSQL does ----

TEST(PostgresAddressTest, PasswordInTheAddressIsRefused) {
  const std::vector<std::string> addresses = {
      "postgresql://shop:s3cr3t-pw@127.0.0.1:5432/shop",
      "postgresql://shop@127.0.0.1:5432/shop?password=s3cr3t-pw",
      "host=127.0.0.1 port=5432 dbname=shop user=shop password=s3cr3t-pw",
  };
  for (const std::string& address : addresses) {
    Result<std::unique_ptr<Store>> store = OpenStore({Database::Engine::kPostgres, address});
    ASSERT_FALSE(store.ok()) << address;
    EXPECT_NE(store.error->find("password"), std::string::npos) << store.error;
    EXPECT_NE(store.error->find(".pgpass"), std::string::npos) << store.error;
    EXPECT_EQ(store.error->find("s3cr3t"), std::string::npos) << store.error;
  }
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(database_.error(), "");
    Result<std::unique_ptr<Store>> opened =
        OpenStore({Database::Engine::kPostgres, database_.address()});
    ASSERT_TRUE(opened.ok()) << opened.error;
    store_ = std::move(opened.value);
    shop_ = Must(store_->AddShop("Bench One", "SHOP-TEST00000001", 1000));
  }

  ScratchDatabase database_;
  std::unique_ptr<Store> store_;
  Shop shop_;
};

TEST_F(PostgresStoreTest, OpenedIncidentIsAnnouncedWhenItsBatchCommits) {
  PgConnection listener(database_.address());
  ASSERT_TRUE(listener.ok()) << listener.error();
  ASSERT_EQ(listener.Run("LISTEN trellax_incident"), "");

  const Report scam = MakeReport("C02AAA", "SCAM_LOCKUP_DETECTED: page");
  Stored first = Must(store_->Ingest(std::vector<Intake>{ReportIntake(shop_.id, 1000, scam)}))[0];
  // A raise says nothing; a failed batch that would have opened one says nothing either.
  Must(store_->Ingest(std::vector<Intake>{ReportIntake(shop_.id, 2000, scam)}));
  ASSERT_FALSE(store_
                   ->Ingest(std::vector<Intake>{
                       ReportIntake(shop_.id, 3000, MakeReport("C02BBB", "UNTRUSTED_FILE: x")),
                       ReportIntake(shop_.id + 1000, 3000, MakeReport("C02CCC"))})
                   .ok());
  Stored second = Must(store_->Ingest(std::vector<Intake>{
      ReportIntake(shop_.id, 4000, MakeReport("C02AAA", "AUTOMATION_DENIED: Safari"))}))[0];
  ASSERT_TRUE(first.opened && second.opened);

  std::vector<std::string> heard;
  testing_support::WaitFor(
      [&] {
        PQconsumeInput(listener.conn);
        while (PGnotify* note = PQnotifies(listener.conn)) {
          heard.push_back(std::string(note->relname) + " " + note->extra);
          PQfreemem(note);
        }
        return heard.size() >= 2;
      },
      20000);
  const std::string shop = std::to_string(shop_.id);
  EXPECT_EQ(heard, (std::vector<std::string>{
                       "trellax_incident " + shop + ":" + std::to_string(*first.opened),
                       "trellax_incident " + shop + ":" + std::to_string(*second.opened)}));
}

TEST_F(PostgresStoreTest, EventsGoToTheirMonthsPartition) {
  PgConnection admin(database_.address());
  ASSERT_TRUE(admin.ok()) << admin.error();
  // Preparing made this month's and next month's; a batch in another month makes its own.
  EXPECT_EQ(admin.Run("SELECT count(*) FROM pg_inherits WHERE inhparent = 'events'::regclass"),
            "3");
  Must(store_->Ingest(std::vector<Intake>{
      ReportIntake(shop_.id, kMarch2025, MakeReport("C02AAA")),
      ReportIntake(shop_.id, kMarch2025 + 10 * kDay, MakeReport("C02AAA", "INFO: later")),
      ReportIntake(shop_.id, kDecember2026 - 1, MakeReport("C02AAA", "INFO: November"))}));
  EXPECT_EQ(admin.Run("SELECT count(*) FROM events_y2025m03"), "2");
  EXPECT_EQ(admin.Run("SELECT count(*) FROM events_y2026m11"), "1");
  EXPECT_EQ(admin.Run("SELECT count(*) FROM events_default"), "0");
  EXPECT_EQ(Must(store_->Events(Must(store_->Macs(shop_.id))[0].id)).size(), 3U);
}

// Two servers storing reports of the same new Mac at once: one Mac, one snapshot, one incident
// counting every report, and no batch lost to the race.
TEST_F(PostgresStoreTest, ServersStoringTheSameMacAtOnceAgree) {
  Result<std::unique_ptr<Store>> second =
      OpenStore({Database::Engine::kPostgres, database_.address()});
  ASSERT_TRUE(second.ok()) << second.error;
  constexpr int kEach = 25;
  std::vector<std::string> errors;
  std::mutex errors_mutex;
  auto serve = [&](Store& store, Millis start) {
    for (int i = 0; i < kEach; ++i) {
      Result<std::vector<Stored>> stored = store.Ingest(std::vector<Intake>{
          ReportIntake(shop_.id, start + i, MakeReport("C02AAA", "SCAM_LOCKUP_DETECTED: page"))});
      if (!stored.ok()) {
        std::lock_guard<std::mutex> lock(errors_mutex);
        errors.push_back(*stored.error);
      }
    }
  };
  std::thread one(serve, std::ref(*store_), 1000);
  std::thread two(serve, std::ref(*second.value), 5000);
  one.join();
  two.join();
  EXPECT_EQ(errors, std::vector<std::string>{});

  MacRow mac = Must(store_->Macs(shop_.id)).at(0);
  EXPECT_EQ(Must(store_->Macs(shop_.id)).size(), 1U);
  EXPECT_EQ(Must(store_->Snapshots(mac.id)).size(), 1U);
  EXPECT_EQ(Must(store_->Events(mac.id)).size(), 2U * kEach);
  std::vector<IncidentRow> incidents = Must(store_->Incidents(shop_.id));
  ASSERT_EQ(incidents.size(), 1U);
  EXPECT_EQ(incidents[0].count, 2 * kEach);
}

TEST(PostgresPrepareTest, ServersPreparingAtOnceAllSucceed) {
  ScratchDatabase database;
  ASSERT_EQ(database.error(), "");
  std::vector<Error> errors(4);
  std::vector<std::thread> servers;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    servers.emplace_back([&, i] {
      Result<std::unique_ptr<Store>> store =
          OpenStore({Database::Engine::kPostgres, database.address()});
      errors[i] = store.error;
    });
  }
  for (std::thread& server : servers) server.join();
  for (const Error& error : errors) EXPECT_EQ(error, std::nullopt) << error;
}

}  // namespace
}  // namespace shop
