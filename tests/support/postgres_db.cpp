/*
 * Gives each caller a new database on the PostgreSQL server whose address stands in a file named
 * `url`. FreshPostgresDatabase reads that address, creates the database through PostgresCommand
 * and returns the address with the new name in it. Each command opens and closes a connection of
 * its own; nothing here drops the databases again.
 */
#include "support/postgres_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "support/sandbox.h"

namespace testing_support {
namespace {

// Empty when the file is missing, since ReadText gives no text then.
std::string ServerAddress() {
  std::string address = ReadText(std::string(TRELLAX_TEST_POSTGRES_DIR) + "/url");
  while (!address.empty() && (address.back() == '\n' || address.back() == ' ')) address.pop_back();
  return address;
}

// The address with another database name in place of the last path element.
std::string WithDatabase(const std::string& address, const std::string& name) {
  // For an address ending in "/main" and the name test_7_1_9 the result ends in "/test_7_1_9".
  const std::size_t slash = address.rfind('/');
  return address.substr(0, slash + 1) + name;
}

}  // namespace

Error PostgresCommand(const std::string& address, const std::string& sql) {
  const std::unique_ptr<PGconn, decltype(&PQfinish)> connection(PQconnectdb(address.c_str()),
                                                                PQfinish);
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    return "cannot reach PostgreSQL at " + address + ": " + PQerrorMessage(connection.get());
  }
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                             PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  // A query that returns rows succeeds too; its rows are dropped.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return sql + ": " + PQresultErrorMessage(result.get());
  }
  return std::nullopt;
}

Result<std::string> FreshPostgresDatabase() {
  const std::string server = ServerAddress();
  if (server.empty()) {
    return Fail<std::string>(std::string("no PostgreSQL server for the tests: ") +
                             TRELLAX_TEST_POSTGRES_DIR + "/url is missing (ctest starts it)");
  }
  // The PID separates test programs running side by side and the counter separates calls within
  // one. The name has just lowercase letters, digits and underscores, so it needs no quoting in
  // the SQL.
  static std::atomic<int> count{0};
  const std::string name =
      "test_" + std::to_string(getpid()) + "_" + std::to_string(++count) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000);
  if (Error error = PostgresCommand(server, "CREATE DATABASE " + name)) {
    return Fail<std::string>(std::move(*error));
  }
  return Ok(WithDatabase(server, name));
}

}  // namespace testing_support
