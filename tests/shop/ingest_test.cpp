// What the shop server decides about an upload before and after reading it: the head's checks,
// the report's reading, the incident table, the rate buckets and the keys.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "shop/incidents.h"
#include "shop/keys.h"
#include "shop/ratelimit.h"
#include "shop/report.h"
#include "shop/store.h"

namespace shop {
namespace {

using namespace std::chrono_literals;

// Checks the shop server's upload decisions as plain function calls, without a running server or a
// database. ReportHead builds a request that Admit accepts; tests change a field or two of it, so
// a different answer can be put down to that change. Past the head come the body's parsing, the
// digests that recognise repeats, the table that turns alerts into incidents, the rate limiter and
// the key book. The limiter is handed its time as an argument, so no test sleeps, and the key
// tests call StartCrypto before any key or password function.
RequestHead ReportHead() {
  RequestHead head;
  head.method = "POST";
  head.target = "/api/diagnostics";
  head.user_agent = "Corvane-OneWayReporter/1.0 (darwin; sondrel)";
  head.content_length = "120";
  head.api_key = "tsk_abc";
  head.authorization = "Bearer tsk_abc";
  return head;
}

// Status 0 means the upload may be read; any other value is the HTTP status to refuse it with.
TEST(Admit, DecidesFromTheHeadAlone) {
  struct Case {
    const char* name;
    void (*change)(RequestHead&);
    int status;
  };
  // The lengths probe both sides of the report limit: 65536 (64 * 1024) passes and 65537 gets 413.
  // A number too long for 64 bits counts as malformed, so it gets 400 and not 413. Chunked alone
  // lacks a length (411), while chunked together with a length contradicts itself (400).
  const std::vector<Case> cases = {
      {"the agent's own request", [](RequestHead&) {}, 0},
      {"only X-API-Key", [](RequestHead& h) { h.authorization.reset(); }, 0},
      {"only a bearer, any letter case",
       [](RequestHead& h) {
         // The X-API-Key header has to go, or it would supply the key and the bearer's spelling
         // would not be tested.
         h.api_key.reset();
         h.authorization = "bearer tsk_abc";
       },
       0},
      {"a query after the path", [](RequestHead& h) { h.target = "/api/diagnostics?shop=1"; }, 0},
      {"another path", [](RequestHead& h) { h.target = "/api/diagnostics/x"; }, 404},
      {"GET", [](RequestHead& h) { h.method = "GET"; }, 405},
      {"no key", [](RequestHead& h) { h.api_key.reset(), h.authorization.reset(); }, 401},
      {"an empty key", [](RequestHead& h) { h.api_key = "", h.authorization.reset(); }, 401},
      {"two keys that differ", [](RequestHead& h) { h.authorization = "Bearer tsk_abd"; }, 401},
      {"a key under another scheme",
       [](RequestHead& h) {
         h.api_key.reset();
         h.authorization = "Basic dXNlcjpwdw==";
       },
       401},
      {"no Content-Length", [](RequestHead& h) { h.content_length.reset(); }, 411},
      {"chunked", [](RequestHead& h) { h.content_length.reset(), h.transfer_encoding = "chunked"; },
       411},
      {"chunked and a length", [](RequestHead& h) { h.transfer_encoding = "chunked"; }, 400},
      {"a length that is no number", [](RequestHead& h) { h.content_length = "12a"; }, 400},
      {"a negative length", [](RequestHead& h) { h.content_length = "-1"; }, 400},
      {"a report at its limit", [](RequestHead& h) { h.content_length = "65536"; }, 0},
      {"a report over its limit", [](RequestHead& h) { h.content_length = "65537"; }, 413},
      {"a huge length", [](RequestHead& h) { h.content_length = "99999999999999999999999"; }, 400},
  };
  for (const Case& c : cases) {
    // A fresh head for each case keeps one change from leaking into the next.
    RequestHead head = ReportHead();
    c.change(head);
    EXPECT_EQ(Admit(head).status, c.status) << c.name;
  }
  const Admission admitted = Admit(ReportHead());
  // The bearer header carries the same key behind its scheme word, so the key must come out
  // without that word.
  EXPECT_EQ(admitted.key, "tsk_abc");
  EXPECT_EQ(admitted.body_length, 120U);
  EXPECT_EQ(admitted.kind, Upload::kReport);
}

// The user agent decides first and the path is the fallback. The ticket agent posts to the report
// path here, and 1048576 bytes, far over a report's 65536, still pass, so the size limit follows
// the kind too.
TEST(Admit, TheUserAgentTellsTheUploadsApartAtOneAddress) {
  RequestHead tickets = ReportHead();
  tickets.user_agent = "Corvane-TicketSync/1.0 (darwin)";
  tickets.content_length = "1048576";  // a ticket file may be larger than a report
  EXPECT_EQ(Admit(tickets).status, 0);
  EXPECT_EQ(Admit(tickets).kind, Upload::kTickets);
  // One byte over 1024 * 1024.
  tickets.content_length = "1048577";
  EXPECT_EQ(Admit(tickets).status, 413);

  RequestHead report_at_ticket_path = ReportHead();
  report_at_ticket_path.target = "/api/bench-tickets";
  EXPECT_EQ(Admit(report_at_ticket_path).kind, Upload::kReport);

  RequestHead unknown_agent = ReportHead();
  // An agent that is neither of the two known ones leaves the path to decide.
  unknown_agent.user_agent = "curl/8.0";
  unknown_agent.target = "/api/bench-tickets";
  EXPECT_EQ(Admit(unknown_agent).kind, Upload::kTickets);
}

TEST(ParseReport, KeepsTheMembersItNeedsAndIgnoresTheRest) {
  const Result<Report> report =
      ParseReport(R"({"TokenId":"SHOP-1","Serial":"C02XYZ","MachineName":"Mum's iMac","RAM_GB":16,)"
                  R"("OS":"macOS 14.5","TriggerEvent":"LocalSentryAlert",)"
                  R"("LastAlertDetail":"SCAM_LOCKUP_DETECTED: \u003cscript\u003e","AllDrives":[],)"
                  R"("FeaturesArmed":{"VoroReraro":false},"BackupFreeGB":null,"Customer":"Ada"})");
  ASSERT_TRUE(report.ok()) << report.error;
  EXPECT_EQ(report.value.token_id, "SHOP-1");
  EXPECT_EQ(report.value.serial, "C02XYZ");
  EXPECT_EQ(report.value.machine_name, "Mum's iMac");
  EXPECT_EQ(report.value.ram_gb, 16);
  EXPECT_EQ(report.value.alert, "SCAM_LOCKUP_DETECTED: <script>");
  EXPECT_EQ(report.value.customer, "Ada");
  EXPECT_EQ(MacKey(report.value), "C02XYZ");
}

TEST(ParseReport, RefusesWhatIsNotAReport) {
  // Twenty arrays inside one object: well-formed JSON, so nothing but a limit on nesting can
  // refuse it.
  std::string deep = "{\"a\":";
  for (int i = 0; i < 20; ++i) deep += "[";
  for (int i = 0; i < 20; ++i) deep += "]";
  deep += "}";
  // The bodies fail for different reasons: empty, not an object, cut off, a known member of the
  // wrong type, text after the end, and too deep.
  for (const std::string& body :
       {std::string(""), std::string("[]"), std::string("\"text\""), std::string("{"),
        std::string(R"({"Serial":5})"), std::string(R"({"RAM_GB":"16"})"),
        std::string(R"({"TokenId":"A"} trailing)"), deep}) {
    EXPECT_FALSE(ParseReport(body).ok()) << body;
  }
  // Nesting the agent itself uses (an object holding an array of objects) is well within it.
  EXPECT_TRUE(ParseReport(R"({"AllDrives":[{"Drive":"C"}],"CloudSync":{"OneDrive":"x"}})").ok());
}

TEST(ParseReport, AMacWithoutSerialIsKnownByItsName) {
  Report report;
  report.machine_name = "Kitchen MacBook";
  // The prefix keeps a Mac known by its name from sharing a key with one whose serial is spelled
  // the same.
  EXPECT_EQ(MacKey(report), "name:Kitchen MacBook");
}

TEST(Digests, SameBytesSameDigestAndFactsIgnoreTheMoment) {
  EXPECT_EQ(DigestOf("{\"a\":1}"), DigestOf("{\"a\":1}"));
  EXPECT_NE(DigestOf("{\"a\":1}"), DigestOf("{\"a\":2}"));
  EXPECT_EQ(Hex(DigestOf("")).size(), 32U);

  Report first;
  first.serial = "C02";
  first.os = "macOS 14.5";
  first.trigger = "PeriodicHeartbeat";
  first.timestamp = "2026-12-18 10:00:00";
  // The copy differs in trigger, alert and time alone, which the facts digest must leave out; the
  // operating system is a fact and changes it.
  Report second = first;
  second.trigger = "LocalSentryAlert";
  second.alert = "SCAM_LOCKUP_DETECTED: x";
  second.timestamp = "2026-12-18 11:00:00";
  EXPECT_EQ(FactsDigest(first), FactsDigest(second));
  second.os = "macOS 15.0";
  EXPECT_NE(FactsDigest(first), FactsDigest(second));
  // Fields are kept apart: moving text from one to the next is a change.
  Report a;
  // Here the model is "ab" with no os; below it is "a" with os "b". Simply joined, both would read
  // "ab" and get the same digest.
  a.model = "ab";
  Report b;
  b.model = "a";
  b.os = "b";
  EXPECT_NE(FactsDigest(a), FactsDigest(b));
}

TEST(Incidents, TheTableDecidesFromTheAlertsTag) {
  struct Case {
    const char* alert;
    std::optional<IncidentKind> kind;
  };
  // A tag counts at the very start, in upper case and followed by a colon and a blank.
  // RAT_TERMINATED and PANIC_DEFUSAL tell of something that worked, so they open no incident.
  const std::vector<Case> cases = {
      {"SCAM_LOCKUP_DETECTED: Safari shows \"Call Apple Support\"", IncidentKind::kScam},
      {"RAT_KILL_FAILED: AnyDesk (PID 512): operation not permitted",
       IncidentKind::kToolNotStopped},
      {"RAT_UNINSTALL_FAILED: TeamViewer", IncidentKind::kToolNotStopped},
      {"AUTOMATION_DENIED: Safari", IncidentKind::kAutomationDenied},
      {"PANIC_DEFUSAL_INCOMPLETE: rescue vault", IncidentKind::kDefusalFailed},
      {"UNTRUSTED_FILE: /Users/Shared/x", IncidentKind::kUntrustedFile},
      {"RAT_TERMINATED: Severed AnyDesk (PID 5)", std::nullopt},
      {"PANIC_DEFUSAL: Executed emergency audio mute", std::nullopt},
      {"", std::nullopt},
      {"scam_lockup_detected: lower case", std::nullopt},
      {"SCAM_LOCKUP_DETECTED:no blank", std::nullopt},
      {"Page says SCAM_LOCKUP_DETECTED: later in the text", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(IncidentFor(c.alert), c.kind) << c.alert;
  // This walks the real table, so a new rule whose kind has no name that reads back fails here.
  for (const IncidentRule& rule : kIncidentRules) {
    EXPECT_EQ(KindNamed(KindName(rule.kind)), rule.kind) << rule.tag;
  }
  EXPECT_EQ(KindNamed("nothing"), std::nullopt);
}

TEST(RateLimiter, ABurstThenTheSteadyRate) {
  // Two tokens a second, and at most three saved up.
  RateLimiter limiter(RateLimit{2, 3});
  const RateLimiter::Clock::time_point start{std::chrono::hours(1)};
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("mac", start)) << i;
  EXPECT_FALSE(limiter.Take("mac", start));
  EXPECT_TRUE(limiter.Take("other mac", start));  // buckets are per key
  // 400 ms earn 0.8 of a token, which is not enough. The refusal must not throw that part away, or
  // the call at 500 ms would fail.
  EXPECT_FALSE(limiter.Take("mac", start + 400ms));
  EXPECT_TRUE(limiter.Take("mac", start + 500ms));  // one token after half a second
  EXPECT_FALSE(limiter.Take("mac", start + 500ms));
  // A long pause refills only up to the burst.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Take("mac", start + 1h)) << i;
  EXPECT_FALSE(limiter.Take("mac", start + 1h));
  // A clock that steps back takes nothing extra.
  EXPECT_FALSE(limiter.Take("mac", start));
}

TEST(RateLimiter, ForgetsSendersThatWentQuiet) {
  RateLimiter limiter(RateLimit{1, 2});
  const RateLimiter::Clock::time_point start{std::chrono::hours(1)};
  for (int mac = 0; mac < 1000; ++mac) ASSERT_TRUE(limiter.Take(std::to_string(mac), start));
  EXPECT_EQ(limiter.Buckets(), 1000U);
  // Each of the 1000 buckets gave one of its two tokens and is full again after a second. Dropping
  // a full bucket changes no later answer, so just the new sender's remains.
  EXPECT_TRUE(limiter.Take("late", start + 10min));
  EXPECT_EQ(limiter.Buckets(), 1U);
}

TEST(Keys, KeysAreRandomAndOnlyTheirHashIsKept) {
  ASSERT_TRUE(StartCrypto());
  const std::string key = NewApiKey();
  EXPECT_EQ(key.size(), 4U + 64U);
  EXPECT_EQ(key.rfind("tsk_", 0), 0U);
  EXPECT_NE(NewApiKey(), key);
  EXPECT_EQ(KeyHash(key), KeyHash(key));
  EXPECT_EQ(KeyHash(key).size(), 64U);
  // Sixteen characters from the random part must not show up in the hash, which rules out a hash
  // that merely wraps the key.
  EXPECT_EQ(KeyHash(key).find(key.substr(4, 16)), std::string::npos);
  const std::string token = NewTokenId();
  EXPECT_EQ(token.size(), 5U + 12U);
  // The search starts at 5, past the prefix, whose dash is not in the allowed set.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 5), std::string::npos);

  KeyBook book;
  ApiKey active;
  active.shop_id = 7;
  active.hash = KeyHash(key);
  Shop shop;
  shop.id = 7;
  shop.token_id = "SHOP-SEVEN";
  // Replace swaps the whole content, so the second call below revokes the key simply by leaving it
  // out.
  book.Replace({active}, {shop});
  EXPECT_EQ(book.ShopOf(key), 7);
  EXPECT_EQ(book.ShopOf(NewApiKey()), std::nullopt);
  EXPECT_TRUE(book.TokenBelongs(7, "SHOP-SEVEN"));
  EXPECT_TRUE(book.TokenBelongs(7, ""));  // enabled by the ticket settings alone
  EXPECT_FALSE(book.TokenBelongs(7, "SHOP-OTHER"));
  EXPECT_FALSE(book.TokenBelongs(8, "SHOP-SEVEN"));
  book.Replace({}, {shop});
  EXPECT_EQ(book.ShopOf(key), std::nullopt);  // revoked
}

TEST(Keys, PasswordsAreHashedWithArgon2id) {
  ASSERT_TRUE(StartCrypto());
  const Result<std::string> hash = HashPassword("correct horse battery");
  ASSERT_TRUE(hash.ok()) << hash.error;
  EXPECT_EQ(hash.value.rfind("$argon2id$", 0), 0U);
  EXPECT_TRUE(PasswordMatches("correct horse battery", hash.value));
  // The trailing blank counts: passwords are not trimmed before comparing.
  EXPECT_FALSE(PasswordMatches("correct horse battery ", hash.value));
  // A stored value that is no hash is a mismatch, not an error to handle.
  EXPECT_FALSE(PasswordMatches("correct horse battery", "not a hash"));
}

}  // namespace
}  // namespace shop
