// A real HTTP(S) server on 127.0.0.1 for tests (tests/support/http_test_server.py run with
// python3): it answers each path as the test says and records every request it receives.
//
//   TestHttpServer server;                       // or TestHttpServer server(TlsFiles{...});
//   ASSERT_TRUE(server.started()) << server.error();
//   server.Route("/report", {.status = 204});
//   server.Route("/slow", {.body = "late", .delay_s = 3});
//   ... send to server.url("/report") ...
//   ASSERT_TRUE(server.WaitForRequests(1));
//   RecordedRequest got = server.Requests()[0];
//   EXPECT_EQ(got.Header("User-Agent"), "Example/1.0");
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/sandbox.h"

namespace testing_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// How the server answers one path.
struct HttpAnswer {
  int status = 0;                     // 0: 200, or 302 when `redirect` is set
  HeaderList headers{};               // sent in this order (Content-Length added unless given)
  std::string body{};                 // exact bytes
  double delay_s = 0;                 // wait this long before answering
  bool never_answer = false;          // read the request, then stay silent until the client leaves
  bool endless = false;               // the body (or 64 KiB of "x") repeated forever
  double byte_interval_s = 0;         // > 0: the body sent one byte at a time with this pause
  std::optional<size_t> cut_after{};  // announce the whole body, send this many bytes, close
  std::string redirect{};             // Location of a redirect
  std::optional<std::pair<std::string, std::string>> basic_auth{};  // user, password; else 401
};

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query, or the absolute address when sent to a proxy
  HeaderList headers;  // in the order received, names as sent
  std::string body;    // exact bytes

  // The first value of the header (name compared without case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
  std::vector<std::string> HeaderNames() const;
};

struct TlsFiles {
  std::string cert;  // PEM certificate chain of the server
  std::string key;   // PEM private key
};

// Started in the constructor; stopped (SIGTERM to the one process it started, then waited for)
// in the destructor. Without routes every path answers 404.
class TestHttpServer {
 public:
  explicit TestHttpServer(std::optional<TlsFiles> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  bool started() const { return port_ > 0; }
  const std::string& error() const { return error_; }  // why it did not start
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS) followed by `path`.
  std::string url(const std::string& path = "/") const;

  // How `path` (the query left out) is answered from now on; the default answers other paths.
  void Route(const std::string& path, const HttpAnswer& answer);
  void Default(const HttpAnswer& answer);
  void ClearAnswers();  // back to no routes and no default

  // Every request recorded so far, in the order received.
  std::vector<RecordedRequest> Requests() const;
  bool WaitForRequests(size_t count, int timeout_ms = 5000) const;
  void ClearRequests();

 private:
  void WriteConfig();

  TempDir dir_;
  nlohmann::json config_ = nlohmann::json::object();
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// A port on 127.0.0.1 where nobody listens (bound once by the system, then released).
int UnusedLocalPort();

}  // namespace testing_support
