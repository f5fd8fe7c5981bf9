// The bench ledger: which row lends its ticket to the payload, and when the customer's name may
// come along.
#include "sondrel/ledger.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace sondrel {
namespace {

using testing_support::TempDir;
using testing_support::WriteText;

const std::string kHeader =
    "Date,Store,Ticket,Customer,Technician,Serial,Model,Status,Notes,Actions\n";

// A ticket row of ten fields.
std::string Row(const std::string& ticket, const std::string& customer, const std::string& tech,
                const std::string& serial, const std::string& actions) {
  return "2024-05-01,Main," + ticket + "," + customer + "," + tech + "," + serial +
         ",MacBookAir,Open,note," + actions + "\n";
}

struct Fields {
  std::string ticket;
  std::string technician;
  std::string actions;
  std::string customer;  // both Customer and CustomerName
};

// What a payload holds before the lookup, so that "unchanged" is visible.
const Fields kBefore{"before-ticket", "before-tech", "before-actions", ""};

struct LedgerCase {
  const char* name;
  std::optional<std::string> ledger;  // nothing: no ledger file
  std::string serial;
  bool allow_pii;
  Fields expected;
};

TEST(EnrichFromBenchLedger, FollowsTheLedgerRules) {
  const std::string two_rows = kHeader + Row("T-1", "Ann Lee", "Bo", "C02AAA", "Battery") +
                               Row("T-2", "Cy Doe", "Di", "C02BBB", "Screen");
  const LedgerCase cases[] = {
      {"no ledger file", std::nullopt, "C02AAA", true, kBefore},
      {"only the header", kHeader, "C02AAA", true, kBefore},
      {"only the header, empty serial", kHeader, "", true, kBefore},
      {"an empty file", "", "", true, kBefore},
      {"the matching row", two_rows, "C02AAA", true, {"T-1", "Bo", "Battery", "Ann Lee"}},
      {"no row for this serial", two_rows, "C02ZZZ", true, kBefore},
      {"the header is never matched", kHeader + Row("T-1", "Ann", "Bo", "C02AAA", "A"), "Serial",
       true, kBefore},
      {"two rows for this Mac: the later one",
       kHeader + Row("T-1", "Old", "Bo", "C02AAA", "First") +
           Row("T-9", "Other", "X", "C02BBB", "Else") + Row("T-3", "New", "Ed", "C02AAA", "Second"),
       "C02AAA",
       true,
       {"T-3", "Ed", "Second", "New"}},
      {"serial in lower case in the ledger",
       two_rows,
       "c02bbb",
       true,
       {"T-2", "Di", "Screen", "Cy Doe"}},
      {"case folding beyond ASCII (Kelvin sign, long s)",
       kHeader + Row("T-7", "Kim", "Al", "C02\xE2\x84\xAAX\xC5\xBF", "Fan"),
       "C02kxS",
       true,
       {"T-7", "Al", "Fan", "Kim"}},
      {"a trailing blank in the ledger does not match",
       kHeader + Row("T-1", "Ann", "Bo", "C02AAA ", "A"), "C02AAA", true, kBefore},
      {"a leading blank in the ledger does not match",
       kHeader + Row("T-1", "Ann", "Bo", " C02AAA", "A"), "C02AAA", true, kBefore},
      {"empty serial: the last ticket row", two_rows, "", true, {"T-2", "Di", "Screen", "Cy Doe"}},
      {"one row with another field count spoils the ledger",
       two_rows + "2024-05-02,Main,T-4,Eve,Fi,C02AAA,Mac,Open,note\n", "C02AAA", true, kBefore},
      {"broken quoting spoils the ledger",
       two_rows + "2024-05-02,Main,T-4,E\"ve,Fi,C02CCC,Mac,Open,note,Act\n", "C02AAA", true,
       kBefore},
      {"rows of nine fields never match", "a,b,c,d,e,f,g,h,i\n1,2,T-1,Ann,Bo,C02AAA,7,8,9\n",
       "C02AAA", true, kBefore},
      {"rows of nine fields, empty serial", "a,b,c,d,e,f,g,h,i\n1,2,T-1,Ann,Bo,C02AAA,7,8,9\n", "",
       true, kBefore},
      {"fields after the tenth are not read",
       "a,b,c,d,e,f,g,h,i,j,k\n1,2,T-5,Gus,Hal,C02AAA,7,8,9,Keyboard,extra\n",
       "C02AAA",
       true,
       {"T-5", "Hal", "Keyboard", "Gus"}},
      {"walk-in customer",
       kHeader + Row("T-1", "Walk-In", "Bo", "C02AAA", "A"),
       "C02AAA",
       true,
       {"T-1", "Bo", "A", ""}},
      {"walk-in inside longer text, any case",
       kHeader + Row("T-1", "Anonymous WALK-IN client", "Bo", "C02AAA", "A"),
       "C02AAA",
       true,
       {"T-1", "Bo", "A", ""}},
      {"walkin without the dash is a name",
       kHeader + Row("T-1", "Walkin Jones", "Bo", "C02AAA", "A"),
       "C02AAA",
       true,
       {"T-1", "Bo", "A", "Walkin Jones"}},
      {"empty customer",
       kHeader + Row("T-1", "", "Bo", "C02AAA", "A"),
       "C02AAA",
       true,
       {"T-1", "Bo", "A", ""}},
      {"quoted customer with a comma",
       kHeader + Row("T-1", "\"Lee, Ann \"\"A.\"\"\"", "Bo", "C02AAA", "A"),
       "C02AAA",
       true,
       {"T-1", "Bo", "A", "Lee, Ann \"A.\""}},
      {"customer names not allowed", two_rows, "C02AAA", false, {"T-1", "Bo", "Battery", ""}},
      {"empty ticket fields are copied as they are",
       kHeader + Row("", " Ann ", "", "C02AAA", ""),
       "C02AAA",
       true,
       {"", "", "", " Ann "}},
      {"multi-line actions and CR LF rows",
       "a,b,c,d,e,f,g,h,i,j\r\n1,2,T-8,Ann,Bo,C02AAA,7,8,9,\"Line one\r\nLine two\"\r\n",
       "C02AAA",
       true,
       {"T-8", "Bo", "Line one\nLine two", "Ann"}},
      {"empty lines between rows",
       "\n" + kHeader + "\n\n" + Row("T-1", "Ann", "Bo", "X", "A") + "\n",
       "x",
       true,
       {"T-1", "Bo", "A", "Ann"}},
  };
  for (const LedgerCase& c : cases) {
    TempDir temp;
    const std::string path = temp.path() + "/master_bench_ledger.csv";
    if (c.ledger) WriteText(path, *c.ledger);
    TelemetryPayload payload;
    payload.Serial = c.serial;
    payload.TicketId = kBefore.ticket;
    payload.Technician = kBefore.technician;
    payload.BenchActions = kBefore.actions;
    ActiveConfig config;
    config.AllowCustPII = c.allow_pii;

    enrichFromBenchLedger(payload, config, path);

    EXPECT_EQ(payload.TicketId, c.expected.ticket) << c.name;
    EXPECT_EQ(payload.Technician, c.expected.technician) << c.name;
    EXPECT_EQ(payload.BenchActions, c.expected.actions) << c.name;
    EXPECT_EQ(payload.Customer, c.expected.customer) << c.name;
    EXPECT_EQ(payload.CustomerName, c.expected.customer) << c.name;
    EXPECT_EQ(payload.CustomerPhone, "") << c.name;
    EXPECT_EQ(payload.Phone, "") << c.name;
    EXPECT_EQ(payload.Serial, c.serial) << c.name;
  }
}

TEST(EnrichFromBenchLedger, AFolderInPlaceOfTheLedgerChangesNothing) {
  TempDir temp;
  testing_support::MakeDirs(temp.path() + "/ledger.csv");
  TelemetryPayload payload;
  ActiveConfig config;
  config.AllowCustPII = true;
  enrichFromBenchLedger(payload, config, temp.path() + "/ledger.csv");
  EXPECT_EQ(payload.TicketId, "");
  EXPECT_EQ(payload.Customer, "");
}

}  // namespace
}  // namespace sondrel
