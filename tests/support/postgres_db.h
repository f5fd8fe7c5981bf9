// A database of its own for each test on the PostgreSQL server that the test run started on
// loopback (tests/support/postgres.sh, run by ctest before the shop tests). A test that cannot
// reach it fails: the server is part of the run, never optional.
#pragma once

#include <string>

#include "common/error.h"

namespace testing_support {

// Creates an empty database with a name of its own; its connection address.
Result<std::string> FreshPostgresDatabase();
// Runs one SQL command on the database at `address` (for tests that take a database away and
// give it back).
Error PostgresCommand(const std::string& address, const std::string& sql);

}  // namespace testing_support
