// The shop server in-process, over an in-memory store: what each request is answered, what
// reaches the store, slow senders cut off, the spool taking over while the store fails, the rate
// limits, a graceful stop; and the real agent sending its report and tickets to it.
#include "shop/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fsutil.h"
#include "shop/intake.h"
#include "shop/keys.h"
#include "shop/spool.h"
#include "shop/tls.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ReadText;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteText;
using Clock = std::chrono::steady_clock;

// The keys are built by repetition so that a test can make one more of the same shape, with
// another letter, that belongs to no shop.
const std::string kKeyA = "tsk_" + std::string(64, 'a');
const std::string kKeyB = "tsk_" + std::string(64, 'b');
const std::string kTokenA = "SHOP-AAAAAAAAAAAA";
const std::string kTokenB = "SHOP-BBBBBBBBBBBB";
constexpr std::int64_t kShopA = 1;
constexpr std::int64_t kShopB = 2;

// ---- An in-memory store: keeps what it is given, fails on demand, can hold a batch ----

struct StoreState {
  // Guards every field below, and the incidents that Running collects. Code that touches a field
  // directly, without Stored or Set, has to take it first.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<shop::Intake> stored;
  // Hex digests of the uploads stored so far. An upload whose digest is already here counts as a
  // duplicate and is not stored again.
  std::set<std::string> digests;
  std::set<std::string> open_incidents;  // shop, Mac and kind
  std::vector<shop::ApiKey> keys;
  std::vector<shop::Shop> shops;
  // Checked after the hold and before the refused bodies, so while it is set a whole batch fails
  // whatever it contains.
  bool failing = false;
  std::set<std::string> refused;  // bodies the store never takes (a batch holding one fails)
  bool holding = false;           // Ingest waits while this is set
  // True from the moment Ingest is entered until its hold is released. A test polls it to know
  // that the writer is really inside the store.
  bool ingesting = false;

  // Hands out a copy made under the lock, so a test can look through it while the writer's thread
  // goes on storing.
  std::vector<shop::Intake> Stored() {
    const std::lock_guard lock(mutex);
    return stored;
  }
  // Takes the flag as a pointer to member, so one method serves failing and holding alike. The
  // notify is what wakes an Ingest that waits on holding; a plain assignment to the field would
  // leave it asleep.
  void Set(bool StoreState::*flag, bool value) {
    const std::lock_guard lock(mutex);
    this->*flag = value;
    changed.notify_all();
  }
};

// The writer owns its store through a unique_ptr, so the test keeps its grip through the shared
// StoreState instead: it flips flags there and reads back what arrived. Ingest, Shops and
// ActiveKeys work on that state; the remaining calls answer with a fixed success, failure or empty
// result.
class FakeStore final : public shop::Store {
 public:
  explicit FakeStore(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

  Error Prepare() override { return std::nullopt; }
  Result<shop::Shop> AddShop(std::string_view, std::string_view, shop::Millis) override {
    return Fail<shop::Shop>("not in the fake");
  }
  Result<std::vector<shop::Shop>> Shops() override {
    const std::lock_guard lock(state_->mutex);
    return Ok(state_->shops);
  }
  Result<std::int64_t> AddKey(std::int64_t, std::string_view, std::string_view,
                              shop::Millis) override {
    return Fail<std::int64_t>("not in the fake");
  }
  Error RevokeKey(std::int64_t, std::int64_t, shop::Millis) override { return "not in the fake"; }
  Error SetSilentAfter(std::int64_t, shop::Millis) override { return "not in the fake"; }
  Result<std::vector<shop::ApiKey>> ActiveKeys() override {
    const std::lock_guard lock(state_->mutex);
    return Ok(state_->keys);
  }
  Result<std::int64_t> AddLogin(std::int64_t, std::string_view, std::string_view, shop::Role,
                                shop::Millis) override {
    return Fail<std::int64_t>("not in the fake");
  }
  Result<std::vector<shop::LoginRow>> Logins(std::int64_t) override { return {}; }

  // Takes a batch whole or not at all: each reason to fail is checked before the first upload is
  // recorded. On success there is one result per upload, in the order of the batch.
  Result<std::vector<shop::Stored>> Ingest(std::span<const shop::Intake> batch) override {
    std::unique_lock lock(state_->mutex);
    state_->ingesting = true;
    state_->changed.notify_all();
    // The wait lets go of the mutex, so tests can still call Stored and Set while a batch is held
    // here. If holding is not set, it passes straight through.
    state_->changed.wait(lock, [&] { return !state_->holding; });
    state_->ingesting = false;
    // Read after the wait, so a flag changed while the batch was held applies to that same batch.
    if (state_->failing) return Fail<std::vector<shop::Stored>>("the disk is full");
    // A pass of its own, ahead of any storing. With a batch of a refused body and a good one,
    // neither is stored; the good one gets in when it comes in a batch without the other.
    for (const shop::Intake& intake : batch) {
      if (state_->refused.count(intake.body) != 0) {
        return Fail<std::vector<shop::Stored>>("a value out of range");
      }
    }
    std::vector<shop::Stored> results;
    for (const shop::Intake& intake : batch) {
      shop::Stored result;
      // insert reports false in second when the digest was there already, which also catches two
      // equal uploads within one batch.
      result.duplicate = !state_->digests.insert(shop::Hex(intake.digest)).second;
      if (!result.duplicate) {
        state_->stored.push_back(intake);
        if (auto kind = shop::IncidentFor(intake.report.alert)) {
          // The line breaks keep the parts apart. Without them shop 1 with Mac key "1X" and shop
          // 11 with Mac key "X" would both start with "11X" and could share an incident.
          const std::string incident = std::to_string(intake.shop_id) + "\n" +
                                       shop::MacKey(intake.report) + "\n" +
                                       std::string(shop::KindName(*kind));
          // The number given to a new incident is the size of the set after the insert, so the
          // first is 1 and the second 2, counted across both shops. A further alert for an
          // incident already open leaves opened unset.
          if (state_->open_incidents.insert(incident).second) {
            result.opened = static_cast<std::int64_t>(state_->open_incidents.size());
          }
        }
      }
      results.push_back(result);
    }
    return Ok(std::move(results));
  }

  Result<std::vector<shop::MacRow>> Macs(std::int64_t) override { return {}; }
  Result<std::vector<shop::EventRow>> Events(std::int64_t) override { return {}; }
  Result<std::vector<shop::SnapshotRow>> Snapshots(std::int64_t) override { return {}; }
  Result<std::vector<shop::IncidentRow>> Incidents(std::int64_t) override { return {}; }
  Result<std::vector<shop::TicketRow>> Tickets(std::int64_t) override { return {}; }
  Error Audit(std::int64_t, std::string_view, std::string_view, std::string_view,
              shop::Millis) override {
    return std::nullopt;
  }
  Result<std::vector<shop::AuditRow>> AuditTrail(std::int64_t) override { return {}; }
  Result<shop::ShopDump> Export(std::int64_t) override {
    return Fail<shop::ShopDump>("not in the fake");
  }
  Error Import(const shop::ShopDump&) override { return "not in the fake"; }

 private:
  std::shared_ptr<StoreState> state_;
};

// Makes a fresh state at each call, so nothing stored or flagged in one test reaches another. The
// store is given hashes of the keys; the plain keys stay with the clients.
std::shared_ptr<StoreState> TwoShops() {
  auto state = std::make_shared<StoreState>();
  state->shops = {{kShopA, "Brixholm", kTokenA}, {kShopB, "Ondracor", kTokenB}};
  state->keys = {{1, kShopA, shop::KeyHash(kKeyA), "bench", 0},
                 {2, kShopB, shop::KeyHash(kKeyB), "bench", 0}};
  return state;
}

// The refresh period also sets how soon the spool is tried again, so tests that wait for kept
// uploads use a short one, and the test of the first pass at start uses an hour.
shop::IntakeOptions Spooling(const std::string& spool, std::chrono::milliseconds refresh) {
  shop::IntakeOptions options;
  options.spool = spool;
  options.refresh = refresh;
  return options;
}

shop::ServerOptions Options(std::uint16_t port, const std::string& cert, const std::string& key) {
  shop::ServerOptions options;
  options.port = port;
  options.tls_cert = cert;
  options.tls_key = key;
  return options;
}

// ---- The server on a free loopback port, on a thread of its own ----

class Running {
 public:
  // Starts the writer, then the server on its thread, and blocks until the port is known or Serve
  // has returned. After a failed start port_ stays 0 and the test has a failure recorded; an
  // exception is not thrown.
  explicit Running(shop::ServerOptions options, std::shared_ptr<StoreState> state = TwoShops(),
                   std::chrono::milliseconds refresh = std::chrono::milliseconds(100))
      : state_(std::move(state)) {
    spool_ = temp_.path() + "/spool";
    shop::IntakeOptions intake = Spooling(spool_, refresh);
    intake.max_batch = 64;
    // Takes the same mutex that Ingest holds while it works. std::mutex is not recursive, so this
    // hook has to run after Ingest has returned, not from within it.
    intake.on_incident = [this](std::int64_t shop_id, std::int64_t incident) {
      const std::lock_guard lock(state_->mutex);
      incidents_.emplace_back(shop_id, incident);
    };
    // The writer comes first because Serve is handed a plain pointer to it. It has to exist before
    // the server thread starts and outlive that thread.
    auto writer = shop::Writer::Start(std::make_unique<FakeStore>(state_), keys_, intake);
    if (!writer.ok()) {
      ADD_FAILURE() << writer.error;
      return;
    }
    writer_ = std::move(writer.value);
    // Replaces whatever port the caller set: with 0 the system picks a free one, so several
    // servers can run side by side.
    options.port = 0;
    std::promise<std::uint16_t> bound;
    std::future<std::uint16_t> port = bound.get_future();
    // The promise can be moved but not copied, hence the move into the lambda. The lambda is
    // mutable because set_value changes the promise it holds.
    thread_ = std::thread([this, options, bound = std::move(bound)]() mutable {
      // A promise may be set once; a second set_value throws. This flag records whether the
      // listening callback has already done it.
      bool told = false;
      serve_error_ = shop::Serve(
          options, {writer_.get(), &keys_, spool_},
          [&](std::uint16_t p) {
            told = true;
            bound.set_value(p);
          },
          &handle_);
      // Serve came back without ever listening. Port 0 releases the constructor, which would
      // otherwise wait on the future for good.
      if (!told) bound.set_value(0);
    });
    port_ = port.get();
    // If the port is 0, serve_error_ was written before the promise was set, so reading it here
    // does not race with the server thread. With a real port the message is not evaluated.
    EXPECT_NE(port_, 0) << serve_error_;
  }
  // Destroying a std::thread that is still joinable ends the whole process, so the server has to
  // be stopped and joined even when a test leaves early on a failed ASSERT.
  ~Running() { Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Returns when Serve has returned (then the writer is stopped, as the program does).
  void Stop() {
    // After the first call the thread is no longer joinable, so a test may stop the server itself
    // and the destructor can call this again. The writer's Stop is then called a second time too.
    if (thread_.joinable()) {
      // With port 0 Serve has returned already and there is nothing to ask; the thread still has
      // to be joined.
      if (port_ != 0) handle_.stop();
      // The join comes before the writer's Stop because requests under way hand their uploads to
      // the writer until Serve returns.
      thread_.join();
    }
    if (writer_) writer_->Stop();
  }
  bool Joined() const { return !thread_.joinable(); }
  void Join() { thread_.join(); }

  std::uint16_t port() const { return port_; }
  const std::string& spool() const { return spool_; }
  // Gives the live state, not a copy. Set and Stored lock for themselves; any other field needs
  // the caller to hold its mutex.
  StoreState& state() { return *state_; }
  std::vector<std::pair<std::int64_t, std::int64_t>> incidents() {
    const std::lock_guard lock(state_->mutex);
    return incidents_;
  }
  // Uses the same loopback address that the server's own certificate is made for in the HTTPS
  // test, so the agent's check of the host name can succeed.
  std::string url(const std::string& path, const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Declared first and so destroyed last: the folder with the spool is there for as long as the
  // writer and the server thread are.
  TempDir temp_;
  std::string spool_;
  std::shared_ptr<StoreState> state_;
  // Stands before writer_ because the writer is started with a reference to it; members are
  // destroyed in reverse order, so the writer goes first.
  shop::KeyBook keys_;
  std::unique_ptr<shop::Writer> writer_;
  shop::StopHandle handle_;
  Error serve_error_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  // Filled by the writer's hook and read by the test, both under the mutex in state_, as it has
  // none of its own.
  std::vector<std::pair<std::int64_t, std::int64_t>> incidents_;
};

// Times short enough to test in, yet far longer than the 50 ms between trickled bytes, so a sender
// is cut off for its total time and not for a single pause.
shop::ServerOptions Quick() {
  shop::ServerOptions options;
  options.head_time = 400ms;
  options.body_time = 400ms;
  options.idle_time = 400ms;
  return options;
}

// ---- A raw client ----

class Client {
 public:
  // A failed connection is recorded and not reported as a test failure, because the stop test
  // expects new connections to be turned away.
  explicit Client(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_.valid() &&
                 connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  // A send may take just part of the bytes, so the view is shortened by what went out and the loop
  // goes on. Returns false once the connection fails, when part of the data may have been sent
  // already.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
      // and end the test program. This way it is an ordinary error.
      const ssize_t sent = send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until the server closes (or resets) the connection, or `limit` passes.
  std::string ReadToEnd(Clock::duration limit = 20s) {
    // Fixed once, so the limit covers the whole read; a server sending a byte now and then cannot
    // stretch it.
    const auto deadline = Clock::now() + limit;
    while (!closed_ && Clock::now() < deadline) ReadSome(deadline);
    // All the bytes since the connection was made, not just those of this call. A ReadHead
    // followed by a ReadToEnd therefore returns the first answer again, plus anything that came
    // after it.
    return received_;
  }
  // Reads until the answer's head is in, or the connection ends, or `limit` passes.
  std::string ReadHead(Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    // Searches everything received so far, so it returns at once if a head is already in. Bytes
    // past the blank line may be included, since reads are made in chunks.
    while (!closed_ && received_.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      ReadSome(deadline);
    }
    return received_;
  }
  bool closed() const { return closed_; }
  // Whether the server has closed the connection by now, without waiting.
  bool ClosedNow() {
    // A deadline of now makes the poll return at once. At most one chunk is read, so if answer
    // bytes are still waiting, a close behind them shows at a later call.
    ReadSome(Clock::now());
    return closed_;
  }

 private:
  // One wait and at most one read. It may return with nothing new, so callers loop and check the
  // deadline and closed_ themselves.
  void ReadSome(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wait{fd_.get(), POLLIN, 0};
    // Clamped because poll takes a negative timeout as waiting without end: 3 ms past the deadline
    // becomes 0, not -3. A timeout or an interrupted poll reads nothing and leaves closed_ as it
    // was.
    if (poll(&wait, 1, static_cast<int>(std::max<std::int64_t>(0, left.count()))) <= 0) return;
    char chunk[4096];
    const ssize_t got = recv(fd_.get(), chunk, sizeof chunk, 0);
    // 0 is an orderly close and a negative result an error such as a reset. Both mean that no more
    // will come.
    if (got <= 0) {
      closed_ = true;
      return;
    }
    received_.append(chunk, static_cast<std::size_t>(got));
  }

  fsutil::UniqueFd fd_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

// The prefix "HTTP/1.1 " is 9 characters, so the code sits at positions 9 to 11 and 12 characters
// are the least that can hold it: "HTTP/1.1 204 No Content" gives 204. An empty or foreign answer
// gives 0, which equals no status a test expects.
int StatusCode(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Nothing after the head: the agent is given no body it could act on.
bool HasNoBody(const std::string& answer) {
  // The blank line is 4 bytes, so in an answer of 60 bytes it has to start at 56. An answer whose
  // head never ended, the empty one included, does not pass.
  const std::size_t end = answer.find("\r\n\r\n");
  return end != std::string::npos && end + 4 == answer.size();
}

// Sends the key both ways, since the server refuses a request whose two key headers disagree.
std::string KeyHeaders(const std::string& key) {
  return "X-API-Key: " + key + "\r\nAuthorization: Bearer " + key + "\r\n";
}

const std::string kReporter = "User-Agent: Corvane-OneWayReporter/1.0 (darwin; sondrel)\r\n";
const std::string kTicketSync = "User-Agent: Corvane-TicketSync/1.0 (darwin)\r\n";

// A request that asks for the connection to close after its answer.
std::string Request(const std::string& start, const std::string& headers, const std::string& body,
                    bool with_length = true) {
  // The extra headers are pasted in as they are, so each must bring its own line ending; one
  // without it would run into the next header.
  std::string text = start + "\r\nHost: 127.0.0.1\r\n" + headers;
  // Counted from the body actually sent. Leaving it out is how a test gets the 411 answer.
  if (with_length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "Connection: close\r\n\r\n" + body;
}

// Its default key and the default token of ReportBody both belong to shop A. A report for shop B
// needs both changed, as a key with another shop's token is answered 401.
std::string ReportPost(const std::string& body, const std::string& key = kKeyA) {
  return Request("POST /api/diagnostics HTTP/1.1", kReporter + KeyHeaders(key), body);
}

std::string ReportBody(const std::string& serial, const std::string& alert,
                       const std::string& token = kTokenA) {
  // The alert decides whether the report can open an incident. It also makes bodies differ, and
  // two equal bodies would have one digest and be stored once.
  return nlohmann::json{{"TokenId", token},
                        {"Serial", serial},
                        {"MachineName", "Front desk"},
                        {"TriggerEvent", "LocalSentryAlert"},
                        {"LastAlertDetail", alert}}
      .dump();
}

// Sends one request on a connection of its own and returns the whole answer.
std::string Exchange(std::uint16_t port, const std::string& request) {
  // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a value.
  // After a failed connection or send, the status check in the caller usually fails too.
  Client client(port);
  EXPECT_TRUE(client.connected());
  EXPECT_TRUE(client.Send(request));
  return client.ReadToEnd();
}

std::vector<std::string> SpoolFiles(const std::string& spool) {
  std::vector<std::string> names;
  auto entries = fsutil::ListDir(spool);
  // A folder that is missing or cannot be read counts as empty, so an empty result does not prove
  // that the spool was ever made.
  if (!entries.ok()) return names;
  for (const auto& entry : entries.value) {
    // Subfolders are left out, so uploads moved to "refused" or "unreadable" no longer count as
    // waiting in the spool.
    if (!entry.is_dir) names.push_back(entry.name);
  }
  return names;
}

class ServerTest : public testing::Test {
 protected:
  // An ASSERT that fails in SetUp keeps the test body from running, so no test goes on without the
  // crypto library.
  void SetUp() override { ASSERT_TRUE(shop::StartCrypto()); }
};

// ---- Answers ----

TEST_F(ServerTest, AReportLandsAndIsAnsweredWithABare204) {
  Running server(shop::ServerOptions{});
  const std::string body = ReportBody("C02XYZ", "SCAM_LOCKUP_DETECTED: Safari");
  const std::string answer = Exchange(server.port(), ReportPost(body));
  EXPECT_EQ(StatusCode(answer), 204) << answer;
  EXPECT_TRUE(HasNoBody(answer)) << answer;
  const auto stored = server.state().Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, shop::Upload::kReport);
  EXPECT_EQ(stored[0].shop_id, kShopA);
  EXPECT_EQ(stored[0].body, body);
  // The digest is taken over the body exactly as sent, so the test can work it out from its own
  // copy.
  EXPECT_EQ(stored[0].digest, shop::DigestOf(body));
  EXPECT_EQ(stored[0].report.serial, "C02XYZ");
  EXPECT_FALSE(stored[0].counter_only);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The time of arrival is the server's own clock in milliseconds. The minute allowed below leaves
  // room for a slow machine and still catches a value in seconds.
  EXPECT_LE(stored[0].received, now);
  EXPECT_GT(stored[0].received, now - 60'000);
  // The incident it opened was told to the live page's hook.
  EXPECT_EQ(server.incidents(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{kShopA, 1}}));
}

TEST_F(ServerTest, RequestsThatMayNotBeStoredGetTheirStatusAndNothingIsStored) {
  // One server takes all the cases, so the check at the end covers every one of them at once.
  Running server(shop::ServerOptions{});
  const std::string report = ReportBody("C02XYZ", "RAT_KILLED: AnyDesk");
  const std::string post = "POST /api/diagnostics HTTP/1.1";
  struct Case {
    std::string label;
    std::string request;
    int status;
  };
  // Apart from the line that is not HTTP, each request is a good one with a single thing wrong, so
  // its status can be put down to that. The key of shop B with the token of shop A is refused, not
  // filed under either shop.
  const Case cases[] = {
      {"no key", Request(post, kReporter, report), 401},
      {"a key no shop has", ReportPost(report, "tsk_" + std::string(64, 'c')), 401},
      {"the two key headers disagree",
       Request(post,
               kReporter + "X-API-Key: " + kKeyA + "\r\nAuthorization: Bearer " + kKeyB + "\r\n",
               report),
       401},
      {"another shop's token", ReportPost(report, kKeyB), 401},
      {"no Content-Length", Request(post, kReporter + KeyHeaders(kKeyA), report, false), 411},
      {"not JSON", ReportPost("{\"TokenId\": "), 400},
      {"a member of the wrong type", ReportPost(R"({"TokenId":"SHOP-AAAAAAAAAAAA","Serial":7})"),
       400},
      {"another path", Request("POST /admin HTTP/1.1", kReporter + KeyHeaders(kKeyA), report), 404},
      {"another method",
       Request("PUT /api/diagnostics HTTP/1.1", kReporter + KeyHeaders(kKeyA), report), 405},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string answer = Exchange(server.port(), c.request);
    EXPECT_EQ(StatusCode(answer), c.status) << answer;
    EXPECT_TRUE(HasNoBody(answer)) << answer;
    // The other requests ask for the close themselves; the one that is not HTTP has no headers at
    // all, so there the server decides it.
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  EXPECT_TRUE(server.state().Stored().empty());
}

// The limits are decided from the head: a body too long is refused before any of it is sent,
// and a head over 8 KiB is refused while one just under it is served.
TEST_F(ServerTest, SizeLimitsAreEnforcedFromTheHead) {
  Running server(shop::ServerOptions{});
  struct Case {
    std::string label;
    std::string head;  // sent alone: the body never follows
    int status;
  };
  // The two lengths are one byte over their limits. The third head has no blank line at its end,
  // so the server has to refuse it from its size alone, without waiting for it to finish.
  const Case too_long[] = {
      {"report",
       "POST /api/diagnostics HTTP/1.1\r\n" + kReporter + KeyHeaders(kKeyA) +
           "Content-Length: " + std::to_string(shop::kMaxReportBytes + 1) + "\r\n\r\n",
       413},
      {"tickets",
       "POST /api/bench-tickets HTTP/1.1\r\n" + kTicketSync + KeyHeaders(kKeyA) +
           "Content-Length: " + std::to_string(shop::kMaxTicketBytes + 1) + "\r\n\r\n",
       413},
      {"head over 8 KiB",
       "POST /api/diagnostics HTTP/1.1\r\n" + kReporter + KeyHeaders(kKeyA) +
           "X-Padding: " + std::string(9000, 'p') + "\r\n",
       431},
  };
  for (const Case& c : too_long) {
    SCOPED_TRACE(c.label);
    Client client(server.port());
    ASSERT_TRUE(client.Send(c.head));
    // These heads do not ask for a close, so the test waits for the answer's head and not for the
    // end of the connection.
    const std::string answer = client.ReadHead();
    EXPECT_EQ(StatusCode(answer), c.status) << answer;
  }

  // The same head padded to just under the limit is served.
  const std::string body = ReportBody("C02XYZ", "RAT_KILLED: AnyDesk");
  std::string head = "POST /api/diagnostics HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kReporter +
                     KeyHeaders(kKeyA) + "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n";
  // The parts of the last header that are not padding: 11 bytes of name and 4 of line endings.
  // Taking these 15 and the head so far from kMaxHeadBytes - 64 makes the finished head exactly 64
  // bytes shorter than the limit, 8128 for 8 KiB.
  const std::string padding = "X-Padding: \r\n\r\n";
  head +=
      "X-Padding: " + std::string(shop::kMaxHeadBytes - 64 - head.size() - padding.size(), 'p') +
      "\r\n\r\n";
  ASSERT_LT(head.size(), shop::kMaxHeadBytes);
  EXPECT_EQ(StatusCode(Exchange(server.port(), head + body)), 204);
  EXPECT_EQ(server.state().Stored().size(), 1u);

  // The request line counts: a long one with headers each under the limit is over it together.
  const std::string long_line =
      Request("POST /api/diagnostics?" + std::string(5000, 'q') + " HTTP/1.1",
              kReporter + KeyHeaders(kKeyA) + "X-Padding: " + std::string(4000, 'p') + "\r\n",
              ReportBody("C02ABC", "RAT_KILLED: AnyDesk"));
  // 5000 bytes in the request line and 4000 in a header are each below 8192, but 9000 together are
  // over it.
  EXPECT_EQ(StatusCode(Exchange(server.port(), long_line)), 431);
  EXPECT_EQ(server.state().Stored().size(), 1u);
}

// Two requests on one connection, the second sent before the first is answered.
TEST_F(ServerTest, KeptAliveConnectionsCarryOneRequestAfterAnother) {
  Running server(shop::ServerOptions{});
  const std::string first = ReportBody("C02XYZ", "RAT_KILLED: AnyDesk");
  const std::string second = ReportBody("C02XYZ", "RAT_KILLED: TeamViewer");
  std::string keep = ReportPost(first);
  // "Connection: close" is 17 characters. ReportPost asks for a close, and with that left in, the
  // server would end the connection after the first answer and not serve the second request.
  keep.replace(keep.find("Connection: close"), 17, "Connection: keep-alive");
  Client client(server.port());
  // Both requests go out together, so the server has to keep the bytes that follow the first body
  // and read them as the next request.
  ASSERT_TRUE(client.Send(keep + ReportPost(second)));
  const std::string answers = client.ReadToEnd();
  EXPECT_EQ(StatusCode(answers), 204) << answers;
  // The search starts at 10 to get past the status line of the first answer, which begins at 0.
  EXPECT_NE(answers.find("HTTP/1.1 204", 10), std::string::npos) << answers;
  EXPECT_EQ(server.state().Stored().size(), 2u);
}

// ---- Slow senders ----

// Each sender stops (or trickles) in its head or body; the server closes the connection without
// an answer once that part's time (0.4 s here) is over. The bounds leave room for a loaded
// machine: not before 0.3 s, well before the 20 s the client waits.
TEST_F(ServerTest, SlowSendersAreCutOff) {
  Running server(Quick());
  const std::string body = ReportBody("C02XYZ", "RAT_KILLED: AnyDesk");
  const std::string whole = ReportPost(body);
  // Index of the first byte of the body, just past the blank line, so the cases can cut the
  // request exactly between its two parts.
  const std::size_t head_end = whole.find("\r\n\r\n") + 4;
  struct Case {
    std::string label;
    std::string sent;      // at once
    std::string trickled;  // then a byte every 50 ms
  };
  // The trickled body stops one byte short, so the request cannot become complete however long it
  // takes. At 50 ms a byte about eight bytes go out in 0.4 s, far from enough for the rest of a
  // head that carries two keys.
  const Case cases[] = {
      {"stalls in its head", whole.substr(0, 40), ""},
      {"trickles its head", whole.substr(0, 10), whole.substr(10, head_end - 10)},
      {"stalls in its body", whole.substr(0, head_end + 10), ""},
      {"trickles its body", whole.substr(0, head_end), whole.substr(head_end, body.size() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Client client(server.port());
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send(c.sent));
    for (char byte : c.trickled) {
      // Stops as soon as the server has closed. A send alone would notice late, since the first
      // write after a close can still succeed.
      if (client.ClosedNow() || !client.Send(std::string_view(&byte, 1))) break;
      std::this_thread::sleep_for(50ms);
    }
    const std::string answer = client.ReadToEnd(20s);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(client.closed());
    // Not even an error status is sent: the connection just ends.
    EXPECT_EQ(answer, "");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 15s);
  }
  EXPECT_TRUE(server.state().Stored().empty());
}

// ---- The writer and the spool ----

TEST_F(ServerTest, WhileTheStoreFailsUploadsAreKeptAndStoredOnceItWorksAgain) {
  Running server(shop::ServerOptions{});
  // Set before the first upload, so neither of them can reach the store on its first try.
  server.state().Set(&StoreState::failing, true);
  const std::string body = ReportBody("C02XYZ", "SCAM_LOCKUP_DETECTED: Safari");
  // A line break and a byte that is not valid UTF-8, so the spool has to keep raw bytes; passing
  // the body through a JSON or text form would change it.
  const std::string tickets = "[{\"TicketId\":\"T-1\"}]\n\xff";
  // Still 204, since the copy in the spool means the upload is not lost.
  EXPECT_EQ(StatusCode(Exchange(server.port(), ReportPost(body))), 204);
  EXPECT_EQ(StatusCode(Exchange(server.port(), Request("POST /api/bench-tickets HTTP/1.1",
                                                       kTicketSync + KeyHeaders(kKeyB), tickets))),
            204);
  EXPECT_TRUE(server.state().Stored().empty());
  const shop::Kept kept = shop::Load(server.spool(), 10);
  ASSERT_EQ(kept.entries.size(), 2u);
  EXPECT_EQ(kept.entries[0].intake.body, body);
  EXPECT_EQ(kept.entries[1].intake.body, tickets);
  EXPECT_EQ(kept.entries[1].intake.shop_id, kShopB);

  // Nothing new is sent from here on. The writer finds the kept uploads by itself at its next
  // refresh, 100 ms apart in this server.
  server.state().Set(&StoreState::failing, false);
  ASSERT_TRUE(WaitFor([&] { return server.state().Stored().size() == 2; }, 20000));
  const auto stored = server.state().Stored();
  EXPECT_EQ(stored[0].body, body);  // oldest first
  EXPECT_EQ(stored[0].report.alert, "SCAM_LOCKUP_DETECTED: Safari");
  EXPECT_EQ(stored[1].body, tickets);
  // Waited for separately: the store has an upload a moment before its file leaves the spool.
  EXPECT_TRUE(WaitFor([&] { return SpoolFiles(server.spool()).empty(); }, 20000));
  // An upload that went through the spool opens its incident and reaches the hook like one stored
  // directly. The tickets add none.
  EXPECT_EQ(server.incidents(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{kShopA, 1}}));
}

// One kept upload the store never takes does not hold back the others kept with it.
TEST_F(ServerTest, AKeptUploadTheStoreAlwaysRefusesIsSetAsideAndTheRestStored) {
  Running server(shop::ServerOptions{});
  server.state().Set(&StoreState::failing, true);
  const std::string poison = ReportBody("C02AAA", "SCAM_LOCKUP_DETECTED: one");
  const std::string good = ReportBody("C02BBB", "SCAM_LOCKUP_DETECTED: two");
  EXPECT_EQ(StatusCode(Exchange(server.port(), ReportPost(poison))), 204);
  EXPECT_EQ(StatusCode(Exchange(server.port(), ReportPost(good))), 204);
  {
    // Locked by hand because Set handles just the flags. The body is added before failing is
    // cleared; the other way round, the writer could store it in between.
    const std::lock_guard lock(server.state().mutex);
    server.state().refused.insert(poison);
  }
  server.state().Set(&StoreState::failing, false);
  // Met once the good upload is stored and the other has been moved away, as files in subfolders
  // are not counted.
  ASSERT_TRUE(WaitFor([&] { return SpoolFiles(server.spool()).empty(); }, 20000));
  ASSERT_EQ(server.state().Stored().size(), 1u);
  EXPECT_EQ(server.state().Stored()[0].body, good);
  const std::vector<std::string> aside = SpoolFiles(server.spool() + "/refused");
  ASSERT_EQ(aside.size(), 1u);
  // Set aside with its body intact, so a person can still look at it or recover it.
  EXPECT_NE(ReadText(server.spool() + "/refused/" + aside[0]).find(poison), std::string::npos);
}

// The agent gives up after 5 s: a store that holds the writer longer is not waited for.
TEST_F(ServerTest, AnUploadTheStoreHoldsTooLongIsKeptAndAnsweredInTime) {
  shop::ServerOptions options;
  // Far below the 4 s checked further down, so the test can tell an answer given on time from one
  // that waited for the store.
  options.answer_time = std::chrono::milliseconds(300);
  Running server(options);
  server.state().Set(&StoreState::holding, true);
  const std::string body = ReportBody("C02XYZ", "SCAM_LOCKUP_DETECTED: Safari");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(StatusCode(Exchange(server.port(), ReportPost(body))), 204);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  // The store is still held at this point, so the copy in the spool was written while the first
  // attempt was under way.
  const shop::Kept kept = shop::Load(server.spool(), 10);
  ASSERT_EQ(kept.entries.size(), 1u);
  EXPECT_EQ(kept.entries[0].intake.body, body);

  // Once the store answers, the upload is stored once: the spool's copy is the same upload.
  server.state().Set(&StoreState::holding, false);
  // The held batch and the kept copy carry the same digest. Whichever comes second is reported as
  // a duplicate, which is enough to clear it from the spool.
  EXPECT_TRUE(WaitFor([&] { return SpoolFiles(server.spool()).empty(); }, 20000));
  ASSERT_EQ(server.state().Stored().size(), 1u);
  EXPECT_EQ(server.state().Stored()[0].body, body);
}

TEST_F(ServerTest, WhenNeitherStoreNorSpoolTakesAnUploadTheAnswerIs503) {
  Running server(shop::ServerOptions{});
  server.state().Set(&StoreState::failing, true);
  // A plain file at that path blocks the folder even for root, whom permission bits would not
  // stop.
  WriteText(server.spool(), "a file where the spool folder belongs");
  const std::string answer =
      Exchange(server.port(), ReportPost(ReportBody("C02XYZ", "RAT_KILLED: AnyDesk")));
  // Nothing has a copy of the upload, so a 204 would be untrue and the sender would not know to
  // try again.
  EXPECT_EQ(StatusCode(answer), 503) << answer;
}

TEST_F(ServerTest, UploadsKeptByAnEarlierRunAreStoredAtStart) {
  auto state = TwoShops();
  const std::string body = ReportBody("C02XYZ", "RAT_KILLED: AnyDesk");
  // Filled in the way the server would do it: digest and report both come from the very body that
  // is kept, and must match it.
  shop::Intake intake;
  intake.shop_id = kShopA;
  // A time no current clock would give, so finding it in the store later proves that the time of
  // arrival was kept and not taken anew.
  intake.received = 1234;
  intake.body = body;
  intake.digest = shop::DigestOf(body);
  intake.report = shop::ParseReport(body).value;
  TempDir temp;
  const std::string spool = temp.path() + "/spool";
  ASSERT_EQ(shop::Keep(spool, std::vector<shop::Intake>{intake}), std::nullopt);
  // Has the name of a kept upload but not its content. It must not stop the good file beside it
  // from being stored.
  WriteText(spool + "/garbage.upload", "not a spool file");
  // A writer over that spool: its first refresh is at once, the next in an hour.
  shop::KeyBook keys;
  auto writer = shop::Writer::Start(std::make_unique<FakeStore>(state), keys, Spooling(spool, 1h));
  ASSERT_TRUE(writer.ok()) << writer.error;
  EXPECT_TRUE(WaitFor([&] { return state->Stored().size() == 1; }, 20000));
  // Stopped before the folder is looked at, so the writer is no longer moving files during the
  // checks.
  writer.value->Stop();
  // A file that cannot be read is moved aside unchanged, not deleted.
  EXPECT_EQ(ReadText(spool + "/unreadable/garbage.upload"), "not a spool file");
  EXPECT_TRUE(SpoolFiles(spool).empty());
  ASSERT_EQ(state->Stored().size(), 1u);
  EXPECT_EQ(state->Stored()[0].received, 1234);
  EXPECT_EQ(state->Stored()[0].body, body);
}

// ---- Rate limits ----

// Per Mac: a burst of two. Per key: a burst of six for the shop. Over either, a report that
// opens an incident still goes in, marked counter-only; anything else is 429.
TEST_F(ServerTest, OverTheLimitsOnlyIncidentEventsAreTaken) {
  shop::ServerOptions options;
  // The second number is the burst. The first is tiny so that a refill cannot let one more upload
  // in while the steps run, even on a slow machine.
  options.limits.per_mac = {0.0001, 2};
  options.limits.per_key = {0.0001, 6};
  Running server(options);
  const std::string scam = "SCAM_LOCKUP_DETECTED: Safari";
  const std::string plain = "RAT_KILLED: AnyDesk";
  const std::string tickets_post =
      Request("POST /api/bench-tickets HTTP/1.1", kTicketSync + KeyHeaders(kKeyA), "[]");
  struct Step {
    std::string label;
    std::string request;
    int status;
    std::optional<bool> counter_only;  // what was stored, if anything
  };
  // The order matters, as each step spends from the buckets left by those before it. The shop's
  // six go to Mac X four times, Mac Y once and the tickets once, so the refused third report and
  // the scam count as well. The last step uses Mac X again, yet under shop B it has a fresh
  // bucket. The numbers after the plain alerts keep those bodies from being duplicates.
  const Step steps[] = {
      {"Mac X, first", ReportPost(ReportBody("X", plain + " 1")), 204, false},
      {"Mac X, second", ReportPost(ReportBody("X", plain + " 2")), 204, false},
      {"Mac X over its limit", ReportPost(ReportBody("X", plain + " 3")), 429, std::nullopt},
      {"Mac X over its limit, a scam", ReportPost(ReportBody("X", scam)), 204, true},
      {"Mac Y has a bucket of its own", ReportPost(ReportBody("Y", plain)), 204, false},
      {"the shop's sixth upload", tickets_post, 204, false},
      {"the shop over its limit, tickets", tickets_post, 429, std::nullopt},
      {"the shop over its limit, Mac Z", ReportPost(ReportBody("Z", plain)), 429, std::nullopt},
      {"the shop over its limit, a scam on Mac Z", ReportPost(ReportBody("Z", scam)), 204, true},
      {"another shop is not limited by this one",
       ReportPost(ReportBody("X", plain, kTokenB), kKeyB), 204, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    const std::size_t before = server.state().Stored().size();
    EXPECT_EQ(StatusCode(Exchange(server.port(), step.request)), step.status);
    const auto stored = server.state().Stored();
    // Asks whether the optional holds a value, not what it is: false still means that one upload
    // was stored, and just nullopt means none.
    ASSERT_EQ(stored.size(), before + (step.counter_only ? 1 : 0));
    if (step.counter_only) {
      EXPECT_EQ(stored.back().counter_only, *step.counter_only);
    }
  }
}

// ---- Stopping ----

// A stop closes connections that wait between requests at once, answers the request under way
// once the writer has it, and then Serve returns.
TEST_F(ServerTest, AStopFinishesTheRequestUnderWayAndEndsIdleConnections) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "stop handle");
    shop::ServerOptions options;
    // Much longer than the 15 s the idle client waits, so a close seen in that time comes from the
    // stop and not from the idle limit.
    options.idle_time = 60s;
    options.answer_time = 60s;  // the writer, not the spool, answers the request under way
    Running server(options);
    Client idle(server.port());
    std::string keep = ReportPost(ReportBody("C02XYZ", "RAT_KILLED: AnyDesk"));
    keep.replace(keep.find("Connection: close"), 17, "Connection: keep-alive");
    ASSERT_TRUE(idle.Send(keep));
    // The connection stays open after this answer, so reading to its end would wait here for
    // nothing.
    const std::string first = idle.ReadHead();
    EXPECT_EQ(StatusCode(first), 204) << first;

    // Set after the first upload is in and before the second is sent, so just the second gets
    // stuck in the store.
    server.state().Set(&StoreState::holding, true);
    Client busy(server.port());
    ASSERT_TRUE(busy.Send(ReportPost(ReportBody("C02XYZ", "RAT_KILLED: TeamViewer"))));
    // Without this wait the stop could come before the second request has reached the writer, and
    // the test would not show what happens to one under way.
    ASSERT_TRUE(WaitFor([&] {
      const std::lock_guard lock(server.state().mutex);
      return server.state().ingesting;
    }));

    std::thread stopper;
    if (by_signal) {
      ASSERT_EQ(std::raise(SIGTERM), 0);
    } else {
      // Stop returns once Serve has, and Serve waits for the held request. Called on this thread
      // it would block before the hold is released below, so it gets a thread of its own. The
      // signal needs none, as raise does not wait for Serve.
      stopper = std::thread([&] { server.Stop(); });
    }
    // ReadToEnd returns everything since the connection began, so being equal to the first answer
    // means that no byte followed it.
    EXPECT_EQ(idle.ReadToEnd(15s), first);  // nothing more, just the close
    EXPECT_TRUE(idle.closed());
    // A new connection is no longer accepted.
    EXPECT_TRUE(WaitFor([&] { return !Client(server.port()).connected(); }));

    server.state().Set(&StoreState::holding, false);
    const std::string answer = busy.ReadToEnd();
    EXPECT_EQ(StatusCode(answer), 204) << answer;
    // Joined before the next Stop, since both calls would otherwise work on the same server thread
    // object at once.
    if (stopper.joinable()) stopper.join();
    // In the signal case this is the call that joins the server thread. After the stop handle it
    // finds nothing left to join.
    server.Stop();
    EXPECT_EQ(server.state().Stored().size(), 2u);
  }
}

// ---- The real agent ----

const std::vector<std::string> kMacTools = {"sysctl", "sw_vers", "ioreg", "fdesetup", "tmutil"};
// Paths as the agent knows them on a Mac; box.Sys turns them into places inside the sandbox. The
// test writes this one before a run, and the agent writes the status file below for the test to
// read.
const char* const kBrandingFile = "/Library/Application Support/Corvane/branding.json";
const char* const kStatusFile = "/Library/Application Support/Corvane/fleet_telemetry_status.json";

void Brand(const Sandbox& box, const std::string& endpoint, const std::string& key,
           const std::string& token, const std::string& upload_url = "") {
  nlohmann::json branding = {
      {"CompanyName", "Brixholm"},
      {"TicketApiKey", key},
      {"FleetTelemetry", {{"Enabled", true}, {"TokenId", token}, {"EndpointUrl", endpoint}}}};
  // Left out when empty, and the agent then sends its tickets to the report address as well.
  if (!upload_url.empty()) branding["TicketUploadUrl"] = upload_url;
  WriteText(box.Sys(kBrandingFile), nlohmann::json{{"SupportBranding", branding}}.dump());
}

TEST_F(ServerTest, TheAgentsReportIsStoredOrRefusedAsItsKeyAndTokenSay) {
  Running server(shop::ServerOptions{});
  struct Case {
    std::string label;
    std::string key;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"its shop's key and token", kKeyA, kTokenA, 204},
      {"no key", "", kTokenA, 401},
      {"a key of another shop", kKeyB, kTokenA, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A sandbox for each case, so a status file left by the case before cannot pass for this
    // one's.
    Sandbox box;
    box.AddFakes(kMacTools);
    Brand(box, server.url("/api/diagnostics"), c.key, c.token);
    const std::size_t before = server.state().Stored().size();
    const RunOutcome run = box.Run(
        "sondrel", {"-event", "LocalSentryAlert", "-alert", "SCAM_LOCKUP_DETECTED: Safari"});
    // The agent exits with 0 and prints nothing even when the server refuses it. The outcome shows
    // in the status file alone.
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out + run.err, "");
    // With exceptions turned off, a broken file gives a discarded value, which is not an object
    // and so fails the next check cleanly.
    const auto status = nlohmann::json::parse(ReadText(box.Sys(kStatusFile)), nullptr, false);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.value("StatusCode", -1), c.status);
    // The fallback is the opposite of what is expected, so a missing member fails the check: for a
    // 204 it is false where true is wanted.
    EXPECT_EQ(status.value("Success", c.status != 204), c.status == 204);
    const auto stored = server.state().Stored();
    ASSERT_EQ(stored.size(), before + (c.status == 204 ? 1 : 0));
    if (c.status == 204) {
      EXPECT_EQ(stored.back().shop_id, kShopA);
      EXPECT_EQ(stored.back().report.token_id, kTokenA);
      EXPECT_EQ(stored.back().report.trigger, "LocalSentryAlert");
      EXPECT_EQ(stored.back().report.alert, "SCAM_LOCKUP_DETECTED: Safari");
    }
  }
}

TEST_F(ServerTest, TheAgentsTicketUploadIsStoredAsSent) {
  Running server(shop::ServerOptions{});
  Sandbox box;
  box.AddFakes(kMacTools);
  // Sent to the report address: the agent's User-Agent says it is tickets.
  Brand(box, server.url("/api/diagnostics"), kKeyB, kTokenB);
  // Not valid JSON as a whole, with a CR LF and a byte outside UTF-8, so any parsing or clean-up
  // on the way from file to store would show.
  const std::string tickets = "[{\"TicketId\":\"T-1001\"}]\r\nnot json \xff\n";
  WriteText(box.dir() + "/t.json", tickets);
  const RunOutcome run = box.Run("sondrel", {"-sync-tickets", "t.json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[Corvane] Synced bench ticket records to shop dashboard (1-way).\n");
  const auto stored = server.state().Stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, shop::Upload::kTickets);
  EXPECT_EQ(stored[0].shop_id, kShopB);
  EXPECT_EQ(stored[0].body, tickets);
}

// With the shop's certificate (issued by its own authority), and with the one the server makes
// for itself when the shop has none, trusted as it is.
TEST_F(ServerTest, OverHttpsTheAgentTrustingTheShopsCertificateIsServed) {
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "the server's own certificate" : "the shop's certificate");
    // Holds both the certificates and the agent's files. It is declared before the server, so the
    // files are there until the server has stopped.
    Sandbox box;
    box.AddFakes(kMacTools);
    shop::ServerOptions options;
    if (made) {
      const Result<shop::Certificate> own =
          shop::EnsureCertificate(box.dir() + "/tls", "127.0.0.1");
      ASSERT_TRUE(own.ok()) << own.error;
      EXPECT_TRUE(own.value.made);
      // The text has the mode after a space; cutting from that space leaves out the owner, which
      // depends on who runs the tests.
      EXPECT_EQ(testing_support::OwnerAndMode(box.dir() + "/tls")
                    .substr(testing_support::OwnerAndMode(box.dir() + "/tls").find(' ')),
                " 0700");
      // The word struct is needed because stat is also the name of the function called on the next
      // line.
      struct stat key {};
      ASSERT_EQ(stat(own.value.key.c_str(), &key), 0);
      EXPECT_EQ(key.st_mode & 0777, 0600u);
      // Made once: the next start uses the same one.
      const Result<shop::Certificate> again =
          shop::EnsureCertificate(box.dir() + "/tls", "127.0.0.1");
      ASSERT_TRUE(again.ok()) << again.error;
      EXPECT_FALSE(again.value.made);
      EXPECT_EQ(again.value.fingerprint, own.value.fingerprint);
      // 95 characters: 32 groups of two with 31 separators between them.
      EXPECT_EQ(own.value.fingerprint.size(), 32u * 3 - 1);
      options.tls_cert = own.value.cert;
      options.tls_key = own.value.key;
      // OpenSSL reads its trusted certificates from the file this variable names. The server's own
      // certificate has no authority behind it, so it is trusted directly; in the other case the
      // authority's certificate goes here instead.
      box.env()["SSL_CERT_FILE"] = own.value.cert;
    } else {
      const testing_support::TestCa ca = testing_support::MakeTestCa(box.dir());
      ASSERT_EQ(ca.error, "");
      options.tls_cert = ca.server_cert;
      options.tls_key = ca.server_key;
      box.env()["SSL_CERT_FILE"] = ca.ca_cert;
    }
    Running server(options);
    // Both addresses are set, so here the tickets go to an address of their own, unlike in the
    // ticket test above.
    Brand(box, server.url("/api/diagnostics", "https"), kKeyA, kTokenA,
          server.url("/api/bench-tickets", "https"));
    WriteText(box.dir() + "/t.json", "[]");
    const RunOutcome report = box.Run("sondrel", {"-event", "LocalSentryAlert"});
    EXPECT_EQ(report.exit_code, 0);
    const auto status = nlohmann::json::parse(ReadText(box.Sys(kStatusFile)), nullptr, false);
    EXPECT_EQ(status.value("StatusCode", -1), 204) << status.dump();
    const RunOutcome upload = box.Run("sondrel", {"-sync-tickets", "t.json"});
    EXPECT_EQ(upload.exit_code, 0) << upload.err;
    EXPECT_EQ(server.state().Stored().size(), 2u);

    // Plain HTTP to the HTTPS port gets nothing stored.
    Client plain(server.port());
    ASSERT_TRUE(plain.Send(ReportPost(ReportBody("C02XYZ", "RAT_KILLED: AnyDesk"))));
    // The answer itself does not matter. Reading to the end waits until the server is done with
    // the connection, so the count below is not taken too early.
    plain.ReadToEnd();
    EXPECT_EQ(server.state().Stored().size(), 2u);
  }
}

TEST_F(ServerTest, NoCertificateIsMadeForAHostNameThatIsNotOne) {
  TempDir temp;
  // In OpenSSL's text form for alternative names a comma starts another entry. Taken as it stands,
  // this name would put a second host into the certificate.
  const Result<shop::Certificate> made =
      shop::EnsureCertificate(temp.path() + "/tls", "shop.example,DNS:bank.example");
  EXPECT_FALSE(made.ok());
  // The refusal leaves no certificate file behind that a later start could pick up.
  EXPECT_FALSE(testing_support::PathExists(temp.path() + "/tls/cert.pem"));
}

TEST_F(ServerTest, ServeSaysWhyItCannotStart) {
  TempDir temp;
  WriteText(temp.path() + "/cert.pem", "not a certificate");
  shop::KeyBook keys;
  // A working writer for every case, so that an error from Serve can come from the options alone.
  auto writer = shop::Writer::Start(std::make_unique<FakeStore>(TwoShops()), keys,
                                    Spooling(temp.path() + "/spool", 5s));
  ASSERT_TRUE(writer.ok()) << writer.error;
  // Holds its port for the rest of the test, which is what makes the last case fail.
  Running taken(shop::ServerOptions{});
  struct Case {
    std::string label;
    shop::ServerOptions options;
  };
  // The two certificate cases ask for port 0, so a busy port cannot be what stops them.
  const Case cases[] = {
      {"a certificate without a key", Options(0, temp.path() + "/cert.pem", "")},
      {"a certificate that is not one",
       Options(0, temp.path() + "/cert.pem", temp.path() + "/cert.pem")},
      {"a port in use", Options(taken.port(), "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    bool listened = false;
    // Runs on the test's own thread, as it is expected to return at once. No stop handle is given,
    // so if a case did start, the call would block here.
    const Error error = shop::Serve(
        c.options, {writer.value.get(), &keys, temp.path() + "/spool"},
        [&](std::uint16_t) { listened = true; }, nullptr);
    EXPECT_NE(error, std::nullopt);
    // The callback must stay silent as well, since Running takes it as the sign that the server is
    // up.
    EXPECT_FALSE(listened);
  }
  writer.value->Stop();
}

}  // namespace
