// The real shop server (`trellax-shop serve`) with the real agent (the test copy of sondrel)
// sending to it, on each storage engine: what the first start prints, a report and a ticket
// upload landing, keys of other shops refused, a duplicate stored once, a report the database
// cannot take kept and stored later, and everything still there after a restart.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shop/store.h"
#include "support/postgres_db.h"
#include "support/sandbox.h"
#include "support/shop_server.h"

namespace {

using testing_support::AgentPost;
using testing_support::Exchange;
using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::ShopServer;
using testing_support::WaitFor;
using testing_support::WriteText;

// Runs the real server and the real agent against each other on loopback, once for each storage
// engine. The fixture holds one data directory and one database address, and the server, the side
// commands and the directly opened store all take them from there, so they see the same shop. A
// test writes the branding snippet the server printed into the sandbox, where the agent finds its
// endpoint and key; after sending, the agent leaves the HTTP status in its status file. Where a
// server ran, it is stopped before the store is opened.
const char* const kBrandingFile = "/Library/Application Support/Corvane/branding.json";
const char* const kStatusFile = "/Library/Application Support/Corvane/fleet_telemetry_status.json";
// The faked ioreg reports this serial, and the stored Mac must carry it.
const char* const kSerial = "C02SHOPTEST1";
// Quotation marks and markup are in here on purpose: the text must come back from the database
// exactly as it was sent.
const char* const kScamAlert =
    "SCAM_LOCKUP_DETECTED: Safari shows \"Call Apple Support <script>alert(1)</script>\"";

enum class Engine { kSqlite, kPostgres };

// Becomes the end of each test's name, where googletest takes letters, digits and underscores.
std::string EngineName(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

// Each test gets its own sandbox, data directory and, for PostgreSQL, its own fresh database.
class ShopProgram : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    data_ = box_.dir() + "/shop-data";
    if (GetParam() == Engine::kPostgres) {
      Result<std::string> database = testing_support::FreshPostgresDatabase();
      // A fatal failure here keeps the test body from running with an empty address, which would
      // quietly test SQLite instead.
      ASSERT_TRUE(database.ok()) << database.error;
      address_ = database.value;
    }
    // The fake commands answer in place of the Mac's own. One without a rule prints nothing and
    // exits 0.
    box_.AddFakes({"sysctl", "sw_vers", "ioreg", "fdesetup", "tmutil"});
    FakeRule serial;
    // The rule matches a call whose whole argument list is -l.
    serial.args = "-l";
    serial.out = std::string("    \"IOPlatformSerialNumber\" = \"") + kSerial + "\"\n";
    box_.AddRule("ioreg", serial);
  }

  // The arguments that choose this test's database.
  std::vector<std::string> Where() const {
    std::vector<std::string> args = {"--data", data_};
    // An empty address means SQLite, which needs nothing beyond the data directory.
    if (!address_.empty()) args.insert(args.end(), {"--database", address_});
    return args;
  }

  std::vector<std::string> ServeArgs() const {
    // Port 0 lets the system pick a free port, so parallel tests do not collide. The real port is
    // known from the started server, and a restart may get another.
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:0"};
    const std::vector<std::string> where = Where();
    args.insert(args.end(), where.begin(), where.end());
    return args;
  }

  // Must name the same database that Where makes the program use; for SQLite that is shop.db in
  // the data directory.
  shop::Database Database() const {
    if (!address_.empty()) return {shop::Database::Engine::kPostgres, address_};
    return {shop::Database::Engine::kSqlite, data_ + "/shop.db"};
  }

  // Opens the database directly, to check what was stored without going through the server.
  std::unique_ptr<shop::Store> OpenStore() const {
    Result<std::unique_ptr<shop::Store>> store = shop::OpenStore(Database());
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // callers check for nullptr.
    EXPECT_TRUE(store.ok()) << store.error;
    return store.ok() ? std::move(store.value) : nullptr;
  }

  // Runs the program to its end (for the commands beside serve).
  testing_support::RunOutcome Command(std::vector<std::string> args,
                                      const std::string& input = "") {
    // The database arguments go after the command's own, so callers pass just the command and what
    // belongs to it.
    const std::vector<std::string> where = Where();
    args.insert(args.end(), where.begin(), where.end());
    return box_.RunAt(testing_support::ShopProgram(), args, input, 120);
  }

  // The agent's branding: the snippet the server printed, with this key.
  void Brand(const std::string& snippet, const std::string& key) {
    // The snippet is parsed and one member replaced. That swaps in another shop's key, or puts the
    // real one where a restarted server printed a placeholder.
    nlohmann::json branding = nlohmann::json::parse(snippet);
    branding["SupportBranding"]["TicketApiKey"] = key;
    WriteText(box_.Sys(kBrandingFile), branding.dump());
  }

  // Read anew on each call, so it tells of the latest agent run. Parsing throws, and so fails the
  // test, when there is no readable status.
  nlohmann::json Status() const { return nlohmann::json::parse(ReadText(box_.Sys(kStatusFile))); }

  Sandbox box_;
  std::string data_;
  // Empty for SQLite; Where and Database choose the engine by it.
  std::string address_;
};

// The strings stay empty when the server did not print the expected four lines.
struct FirstStart {
  std::string token, key, snippet;
};

// Relies on the order of the first start's output: token, key, branding snippet, address.
FirstStart ReadFirstStart(const ShopServer& server) {
  const std::vector<std::string> lines = server.Lines();
  FirstStart start;
  EXPECT_EQ(lines.size(), 4U) << server.Err();
  // The expectation above does not stop the function, so this return keeps the indexing below in
  // range.
  if (lines.size() != 4) return start;
  EXPECT_EQ(lines[0].rfind("Token: SHOP-", 0), 0U) << lines[0];
  EXPECT_EQ(lines[1].rfind("API key: tsk_", 0), 0U) << lines[1];
  EXPECT_EQ(lines[3], "Listening on " + server.url()) << lines[3];
  // "Token: " is 7 characters long and "API key: " is 9, so what is left is the bare token, and
  // the key with its tsk_ prefix.
  start.token = lines[0].substr(7);
  start.key = lines[1].substr(9);
  start.snippet = lines[2];
  return start;
}

TEST_P(ShopProgram, TheAgentsReportsAndTicketsLandAndARestartKeepsThem) {
  // Declared outside the block because the token and key are needed after the first server is
  // gone.
  FirstStart first;
  {
    ShopServer server(box_.dir(), ServeArgs());
    ASSERT_TRUE(server.started()) << server.Err();
    first = ReadFirstStart(server);
    // The snippet is the agent's branding, pointing at this server, with the key in it.
    const nlohmann::json snippet = nlohmann::json::parse(first.snippet);
    const nlohmann::json& branding = snippet["SupportBranding"];
    EXPECT_EQ(branding["TicketApiKey"], first.key);
    EXPECT_EQ(branding["TicketUploadUrl"], server.url("/api/bench-tickets"));
    EXPECT_EQ(branding["FleetTelemetry"]["Enabled"], true);
    EXPECT_EQ(branding["FleetTelemetry"]["TokenId"], first.token);
    EXPECT_EQ(branding["FleetTelemetry"]["EndpointUrl"], server.url("/api/diagnostics"));
    // The agent reads its endpoint and key from this file, so it must be written before the first
    // run.
    WriteText(box_.Sys(kBrandingFile), first.snippet);

    testing_support::RunOutcome scam =
        box_.Run("sondrel", {"-event", "LocalSentryAlert", "-alert", kScamAlert});
    EXPECT_EQ(scam.exit_code, 0) << scam.err;
    // The agent exits 0 even when a report is refused, so the status file is what shows that the
    // report landed.
    EXPECT_EQ(Status()["StatusCode"], 204) << Status().dump();
    EXPECT_EQ(Status()["Success"], true);

    testing_support::RunOutcome heartbeat = box_.Run("sondrel", {});
    EXPECT_EQ(heartbeat.exit_code, 0) << heartbeat.err;
    EXPECT_EQ(Status()["StatusCode"], 204) << Status().dump();

    const std::string tickets = R"([{"TicketId":"T-1001","Customer":"Ada"}])";
    WriteText(box_.dir() + "/tickets.json", tickets);
    testing_support::RunOutcome sync =
        box_.Run("sondrel", {"-sync-tickets", box_.dir() + "/tickets.json"});
    EXPECT_EQ(sync.exit_code, 0) << sync.err;
    EXPECT_EQ(sync.out, "[Corvane] Synced bench ticket records to shop dashboard (1-way).\n");

    // A ticket file over a mebibyte is refused from its length alone.
    WriteText(box_.dir() + "/huge.json", std::string(1024 * 1024 + 1, ' '));
    // Unlike a refused report, a refused ticket file makes the agent exit 1 and print the HTTP
    // status.
    testing_support::RunOutcome huge =
        box_.Run("sondrel", {"-sync-tickets", box_.dir() + "/huge.json"});
    EXPECT_EQ(huge.exit_code, 1);
    EXPECT_EQ(huge.err, "Corvane bench ticket sync notice: bench ticket sync returned HTTP 413\n");
    EXPECT_EQ(server.Stop(), 0) << server.Err();
  }

  // Stopped and started again: nothing is lost, and no key is shown again.
  ShopServer again(box_.dir(), ServeArgs());
  ASSERT_TRUE(again.started()) << again.Err();
  const std::vector<std::string> lines = again.Lines();
  // Two lines instead of four: the token and key lines belong to the first start alone.
  ASSERT_EQ(lines.size(), 2U) << again.Err();
  EXPECT_EQ(nlohmann::json::parse(lines[0])["SupportBranding"]["TicketApiKey"], "<API key>");
  EXPECT_EQ(lines[1], "Listening on " + again.url());
  // The new snippet is needed because the port may have changed; the key is still the one from the
  // first start.
  Brand(lines[0], first.key);
  // (An event of its own: a heartbeat in the same second as the first one would be the same
  // report, stored once.)
  testing_support::RunOutcome after =
      box_.Run("sondrel", {"-event", "LocalSentryAlert", "-alert", "RAT_TERMINATED: AnyDesk"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(Status()["StatusCode"], 204) << Status().dump();
  EXPECT_EQ(again.Stop(), 0) << again.Err();

  std::unique_ptr<shop::Store> store = OpenStore();
  ASSERT_NE(store, nullptr);
  Result<std::vector<shop::Shop>> shops = store->Shops();
  ASSERT_TRUE(shops.ok() && shops.value.size() == 1) << shops.error;
  const std::int64_t shop_id = shops.value[0].id;
  EXPECT_EQ(shops.value[0].token_id, first.token);
  Result<std::vector<shop::MacRow>> macs = store->Macs(shop_id);
  // The three reports carry the same serial, so they belong to one Mac.
  ASSERT_TRUE(macs.ok() && macs.value.size() == 1) << macs.error;
  EXPECT_EQ(macs.value[0].serial, kSerial);
  Result<std::vector<shop::EventRow>> events = store->Events(macs.value[0].id);
  ASSERT_TRUE(events.ok()) << events.error;
  // The scam alert, the heartbeat and the RAT_TERMINATED alert sent after the restart.
  ASSERT_EQ(events.value.size(), 3U);
  std::vector<std::string> alerts;
  for (const shop::EventRow& event : events.value) alerts.push_back(event.alert);
  // Looks for the alert anywhere in the list, since the order of events is not what this test is
  // about.
  EXPECT_NE(std::find(alerts.begin(), alerts.end(), kScamAlert), alerts.end());
  Result<std::vector<shop::IncidentRow>> incidents = store->Incidents(shop_id);
  // Of the three events the scam alert alone opens an incident.
  ASSERT_TRUE(incidents.ok() && incidents.value.size() == 1) << incidents.error;
  EXPECT_EQ(incidents.value[0].kind, shop::IncidentKind::kScam);
  EXPECT_EQ(incidents.value[0].first_alert, kScamAlert);
  EXPECT_EQ(incidents.value[0].count, 1);
  Result<std::vector<shop::TicketRow>> tickets = store->Tickets(shop_id);
  // One row: the oversized file left nothing behind.
  ASSERT_TRUE(tickets.ok() && tickets.value.size() == 1) << tickets.error;
  EXPECT_EQ(tickets.value[0].body, R"([{"TicketId":"T-1001","Customer":"Ada"}])");
}

TEST_P(ShopProgram, KeysOfOtherShopsAndUnknownKeysAreRefused) {
  ShopServer server(box_.dir(), ServeArgs());
  ASSERT_TRUE(server.started()) << server.Err();
  const FirstStart first = ReadFirstStart(server);
  // The second shop is made while the server runs, by a separate process on the same database.
  const testing_support::RunOutcome other = Command({"add-shop", "Other Repairs"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  const std::vector<std::string> other_lines = Lines(other.out);
  ASSERT_EQ(other_lines.size(), 2U) << other.out;
  // The second line is the key line, cut after "API key: " as in ReadFirstStart.
  const std::string other_key = other_lines[1].substr(9);
  // The server learns of keys made meanwhile within seconds.
  const std::string body = R"({"TokenId":")" + first.token + R"(","Serial":"C02X"})";
  ASSERT_TRUE(WaitFor(
      [&] {
        // Until the server has reread its keys this gets another status. The empty TokenId fits
        // any shop, so the answer depends on the key alone.
        return Exchange(server.port(), AgentPost("/api/diagnostics", other_key,
                                                 R"({"TokenId":"","Serial":"C02Y"})"))
                   .status == 204;
      },
      30000));

  struct Case {
    const char* name;
    std::string key;
    int status;
  };
  // After the wait above the server knows the other shop's key, so the first 401 comes from the
  // token that does not belong to it, not from an unknown key. The second key has the right form
  // but was not issued.
  const std::vector<Case> cases = {
      {"another shop's key with this shop's token", other_key, 401},
      {"a key nobody issued", "tsk_" + std::string(64, '0'), 401},
      {"this shop's own key", first.key, 204},
  };
  for (const Case& c : cases) {
    Brand(first.snippet, c.key);
    const testing_support::RunOutcome run = box_.Run("sondrel", {});
    // A refusal does not make the agent fail; it shows up in the status alone.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Status()["StatusCode"], c.status) << c.name;
    // The same key is sent once more by hand, so the expected status does not hang on how the
    // agent builds its request.
    EXPECT_EQ(Exchange(server.port(), AgentPost("/api/diagnostics", c.key, body)).status, c.status)
        << c.name;
  }
}

TEST_P(ShopProgram, ADuplicateIsStoredOnce) {
  ShopServer server(box_.dir(), ServeArgs());
  ASSERT_TRUE(server.started()) << server.Err();
  const FirstStart first = ReadFirstStart(server);
  // The timestamp is part of the body, so the three uploads are the same byte for byte.
  const std::string report = R"({"TokenId":")" + first.token +
                             R"(","Serial":"C02DUP","TriggerEvent":"LocalSentryAlert",)"
                             R"("LastAlertDetail":"SCAM_LOCKUP_DETECTED: x","Timestamp":"t1"})";
  // A duplicate is answered like a new report, so a sender that repeats itself sees success and
  // can stop.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Exchange(server.port(), AgentPost("/api/diagnostics", first.key, report)).status,
              204);
  }
  ASSERT_EQ(server.Stop(), 0) << server.Err();
  std::unique_ptr<shop::Store> store = OpenStore();
  ASSERT_NE(store, nullptr);
  // Here at() throws on an empty list, which fails the test instead of reading past the end.
  Result<std::vector<shop::MacRow>> macs = store->Macs(store->Shops().value.at(0).id);
  ASSERT_TRUE(macs.ok() && macs.value.size() == 1) << macs.error;
  EXPECT_EQ(store->Events(macs.value[0].id).value.size(), 1U);
  // A repeated upload is not a second sighting, so the incident's count stays at 1.
  EXPECT_EQ(store->Incidents(macs.value[0].shop_id).value.at(0).count, 1);
}

// The database goes away for a while: the report sent meanwhile is answered 204, kept in the
// server's own spool, and stored once the database is back.
TEST_P(ShopProgram, AReportTheDatabaseCannotTakeIsKeptAndStoredLater) {
  ShopServer server(box_.dir(), ServeArgs());
  ASSERT_TRUE(server.started()) << server.Err();
  const FirstStart first = ReadFirstStart(server);
  WriteText(box_.Sys(kBrandingFile), first.snippet);

  // Stays null for PostgreSQL; the cleanup further down picks its branch by that.
  sqlite3* lock = nullptr;
  std::string database_name;
  if (GetParam() == Engine::kSqlite) {
    // Another writer holds the file for longer than the server waits for it.
    ASSERT_EQ(sqlite3_open((data_ + "/shop.db").c_str(), &lock), SQLITE_OK);
    // The open transaction keeps the server from writing until the ROLLBACK below.
    ASSERT_EQ(sqlite3_exec(lock, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  } else {
    // Splits the address at its last slash: from ".../t1" come the name "t1" and ".../postgres".
    // The commands need that other database, because PostgreSQL does not let a session close the
    // database it is connected to.
    database_name = address_.substr(address_.rfind('/') + 1);
    const std::string server_address = address_.substr(0, address_.rfind('/') + 1) + "postgres";
    // New connections are shut out first. In the other order the server could reconnect right
    // after its session was ended.
    ASSERT_EQ(testing_support::PostgresCommand(
                  server_address, "ALTER DATABASE " + database_name + " ALLOW_CONNECTIONS false"),
              std::nullopt);
    // Sessions already open survive the ALTER, so they are ended one by one here.
    ASSERT_EQ(
        testing_support::PostgresCommand(server_address,
                                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                         "WHERE datname = '" +
                                             database_name + "'"),
        std::nullopt);
  }
  const testing_support::RunOutcome run =
      box_.Run("sondrel", {"-event", "LocalSentryAlert", "-alert", kScamAlert});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // 204 means accepted, not yet stored: the agent need not send again, and the server now owes the
  // report to the database.
  EXPECT_EQ(Status()["StatusCode"], 204) << Status().dump();
  EXPECT_FALSE(std::filesystem::is_empty(data_ + "/spool"));

  if (lock != nullptr) {
    ASSERT_EQ(sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(lock);
  } else {
    const std::string server_address = address_.substr(0, address_.rfind('/') + 1) + "postgres";
    ASSERT_EQ(testing_support::PostgresCommand(
                  server_address, "ALTER DATABASE " + database_name + " ALLOW_CONNECTIONS true"),
              std::nullopt);
  }
  // Kept uploads are retried every few seconds.
  EXPECT_TRUE(WaitFor(
      [&] {
        // Directories inside the spool may stay; it counts as empty once no regular file is left
        // directly in it.
        for (const auto& entry : std::filesystem::directory_iterator(data_ + "/spool")) {
          if (entry.is_regular_file()) return false;
        }
        return true;
      },
      60000));
  // Stopped after the spool has emptied, so it was the running server's retry that dealt with the
  // report.
  ASSERT_EQ(server.Stop(), 0) << server.Err();
  std::unique_ptr<shop::Store> store = OpenStore();
  ASSERT_NE(store, nullptr);
  const std::int64_t shop_id = store->Shops().value.at(0).id;
  Result<std::vector<shop::IncidentRow>> incidents = store->Incidents(shop_id);
  // An empty spool could also mean a dropped report; finding the incident rules that out.
  ASSERT_TRUE(incidents.ok() && incidents.value.size() == 1) << incidents.error;
  EXPECT_EQ(incidents.value[0].first_alert, kScamAlert);
}

// Drives the side commands with no server running, so they must be able to set up the database
// themselves.
TEST_P(ShopProgram, CommandsManageKeysAndLogins) {
  const testing_support::RunOutcome shop_made = Command({"add-shop", "Brixholm Repairs"});
  ASSERT_EQ(shop_made.exit_code, 0) << shop_made.err;
  const std::vector<std::string> made = Lines(shop_made.out);
  ASSERT_EQ(made.size(), 2U) << shop_made.out;
  const std::string token = made[0].substr(7);

  const testing_support::RunOutcome second = Command({"add-key", token, "--label", "rotation"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The shop already has the key it was made with and the one labelled rotation, enough to change
  // over; a third is refused with exit code 1.
  const testing_support::RunOutcome third = Command({"add-key", token});
  EXPECT_EQ(third.exit_code, 1) << third.out;
  EXPECT_NE(third.err.find("Error: "), std::string::npos);

  const testing_support::RunOutcome keys = Command({"keys", token});
  ASSERT_EQ(keys.exit_code, 0) << keys.err;
  const std::vector<std::string> listed = Lines(keys.out);
  ASSERT_EQ(listed.size(), 2U) << keys.out;
  EXPECT_EQ(keys.out.find("tsk_"), std::string::npos);  // a key is shown once, when made
  // The first word of a listed line is the key's id, which revoke-key takes in place of the key
  // itself.
  const std::string first_id = listed[0].substr(0, listed[0].find(' '));
  const testing_support::RunOutcome revoked = Command({"revoke-key", token, first_id});
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(Lines(Command({"keys", token}).out).size(), 1U);

  // The password comes on standard input, so it does not appear in the process list.
  const testing_support::RunOutcome login =
      Command({"add-login", token, "maria", "--admin"}, "a long enough secret\n");
  EXPECT_EQ(login.exit_code, 0) << login.err;
  EXPECT_EQ(login.out, "Added the login maria (shop admin)\n");
  const testing_support::RunOutcome short_password =
      Command({"add-login", token, "tom"}, "short\n");
  // Exit code 2 marks input the command will not take, against 1 for the refused third key.
  EXPECT_EQ(short_password.exit_code, 2);

  std::unique_ptr<shop::Store> store = OpenStore();
  ASSERT_NE(store, nullptr);
  const std::int64_t shop_id = store->Shops().value.at(0).id;
  Result<std::vector<shop::LoginRow>> logins = store->Logins(shop_id);
  // Maria alone: the login with the short password was not stored.
  ASSERT_TRUE(logins.ok() && logins.value.size() == 1) << logins.error;
  EXPECT_EQ(logins.value[0].role, shop::Role::kShopAdmin);
  EXPECT_EQ(logins.value[0].password_hash.rfind("$argon2id$", 0), 0U);
  Result<std::vector<shop::AuditRow>> audit = store->AuditTrail(shop_id);
  ASSERT_TRUE(audit.ok()) << audit.error;
  std::vector<std::string> actions;
  for (const shop::AuditRow& row : audit.value) actions.push_back(row.action);
  // The rows follow the order of the commands. Three keys were asked for but two rows say so, and
  // the failed login left none.
  EXPECT_EQ(actions, (std::vector<std::string>{"add key", "add key", "revoke key", "add login"}));
}

TEST_P(ShopProgram, MacsSilentLongerThanTheShopsTimeAreListed) {
  // Needed after the server's block has ended.
  std::string token;
  {
    ShopServer server(box_.dir(), ServeArgs());
    ASSERT_TRUE(server.started()) << server.Err();
    const FirstStart first = ReadFirstStart(server);
    token = first.token;
    // The Mac's name is the sender's text: it reaches the terminal escaped.
    const std::string report = R"({"TokenId":")" + first.token +
                               R"(","Serial":"C02QUIET","MachineName":"Den\u001b[2J Mac"})";
    EXPECT_EQ(Exchange(server.port(), AgentPost("/api/diagnostics", first.key, report)).status,
              204);
    ASSERT_EQ(server.Stop(), 0) << server.Err();
  }
  // Without a flag the limit is two days, and a Mac heard from just now is not silent.
  const testing_support::RunOutcome fresh = Command({"silent", token});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_EQ(fresh.out, "0 of 1 Macs silent for more than 2d\n");

  // With a limit of zero any Mac counts as silent, so the listing can be tested without waiting.
  const testing_support::RunOutcome any = Command({"silent", token, "--after", "0m"});
  EXPECT_EQ(any.exit_code, 0) << any.err;
  const std::vector<std::string> lines = Lines(any.out);
  ASSERT_EQ(lines.size(), 2U) << any.out;
  // The escape character must come out as the four visible characters \x1b, or the name could
  // clear the terminal. The comparison ends at the "20" of the year, so it does not depend on the
  // date.
  EXPECT_EQ(lines[0].rfind("C02QUIET  Den\\x1b[2J Mac  last heard 20", 0), 0U) << lines[0];
  EXPECT_EQ(lines[1], "1 of 1 Macs silent for more than 0d");
  // The shop's time is kept.
  EXPECT_EQ(Lines(Command({"silent", token}).out).size(), 2U);
  EXPECT_EQ(Command({"silent", token, "--after", "36h"}).out,
            "0 of 1 Macs silent for more than 36h\n");
  // A number and its unit go together without a blank, as in 36h; anything looser is refused
  // before it can change the stored limit.
  EXPECT_EQ(Command({"silent", token, "--after", "2 days"}).exit_code, 2);
}

// Runs each test of the fixture once per engine. A new engine also needs its branch in EngineName,
// SetUp, Where and Database.
INSTANTIATE_TEST_SUITE_P(Engines, ShopProgram, testing::Values(Engine::kSqlite, Engine::kPostgres),
                         EngineName);

// Stands outside the fixture because these mistakes are caught before a storage engine matters.
TEST(ShopCommandLine, MistakesAreClearAndChangeNothing) {
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Each entry pairs the arguments with the first line expected on standard error. Listening
  // beyond loopback without TLS is refused here, at the command line, before a port is opened.
  const std::vector<Case> cases = {
      {{}, "Error: no command given\n"},
      {{"launch"}, "Error: unknown command launch\n"},
      {{"serve", "--port", "1"}, "Error: serve takes no flag --port\n"},
      {{"serve", "--listen"}, "Error: --listen needs a value\n"},
      {{"serve", "--listen", "8443"}, "Error: --listen takes HOST:PORT, not 8443\n"},
      {{"serve", "--tls-cert", "c.pem"}, "Error: --tls-cert and --tls-key go together\n"},
      {{"serve", "--listen", "0.0.0.0:8443"},
       "Error: listening on 0.0.0.0 needs TLS: give --tls-cert and --tls-key, or --public-url "
       "with the address the Macs use (a certificate is made for it), or listen on 127.0.0.1 "
       "behind the shop's HTTPS reverse proxy\n"},
      {{"add-key"}, "Error: add-key takes 1 argument(s)\n"},
  };
  for (const Case& c : cases) {
    const testing_support::RunOutcome run = box.RunAt(testing_support::ShopProgram(), c.args);
    EXPECT_EQ(run.exit_code, 2) << run.err;
    // Compares the first line alone, so more help may follow it. With no line break at all, npos +
    // 1 wraps to 0 and the empty result fails the comparison.
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), c.says);
    EXPECT_EQ(run.out, "");
  }
  // No case names a data directory, so a command that got too far would have left this one behind.
  EXPECT_FALSE(testing_support::PathExists(box.dir() + "/trellax-shop-data"));
}

}  // namespace
