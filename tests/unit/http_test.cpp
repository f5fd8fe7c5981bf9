#include "common/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "support/http_server.h"
#include "support/sandbox.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpAnswer;
using testing_support::RecordedRequest;
using testing_support::TestHttpServer;
using Clock = std::chrono::steady_clock;

// Sets (or, with nothing, removes) an environment variable until the end of the scope.
using testing_support::ScopedEnv;

// Every test starts without proxies or trust overrides from the outer environment, which would
// send loopback requests elsewhere. The tests share one server, emptied before each.
class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared_server_ = new TestHttpServer(); }
  static void TearDownTestSuite() {
    delete shared_server_;
    shared_server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.error();
    server_.ClearAnswers();
    server_.ClearRequests();
  }

  ScopedEnv http_proxy_{"http_proxy", std::nullopt};
  ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv all_proxy_lower_{"all_proxy", std::nullopt};
  ScopedEnv no_proxy_{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
  ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
  static TestHttpServer* shared_server_;
  TestHttpServer& server_ = *shared_server_;
};

TestHttpServer* HttpTest::shared_server_ = nullptr;

http::Request Get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  return request;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

size_t IndexOf(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST_F(HttpTest, GetSendsBasicAuthAndHeadersInTheCallersOrder) {
  server_.Route("/version.json", {.body = R"({"version":"2"})",
                                  .basic_auth = std::pair<std::string, std::string>{
                                      "tech@shop.example", "s3cret-Pa55word"}});
  http::Request request = Get(server_.url("/version.json?channel=bench"));
  request.headers = {{"User-Agent", "TRELLAX-AutoUpdate/1.0"},
                     {"X-Zeta", "last letter"},
                     {"X-Alpha", "first letter"},
                     {"X-Empty", ""}};
  request.auth = http::BasicAuth{"tech@shop.example", "s3cret-Pa55word"};

  Result<http::Response> sent = http::Send(request);
  ASSERT_TRUE(sent.ok()) << *sent.error;
  EXPECT_EQ(sent.value.status, 200);
  EXPECT_EQ(sent.value.body, R"({"version":"2"})");
  EXPECT_FALSE(sent.value.body_truncated);
  EXPECT_FALSE(sent.value.body_error);

  ASSERT_EQ(server_.Requests().size(), 1u);
  RecordedRequest got = server_.Requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/version.json?channel=bench");
  EXPECT_EQ(got.Header("Authorization"), "Basic dGVjaEBzaG9wLmV4YW1wbGU6czNjcmV0LVBhNTV3b3Jk");
  EXPECT_EQ(got.Header("User-Agent"), "TRELLAX-AutoUpdate/1.0");
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_FALSE(got.Header("Content-Length"));
  EXPECT_EQ(got.body, "");
  std::vector<std::string> names = got.HeaderNames();
  EXPECT_LT(IndexOf(names, "User-Agent"), IndexOf(names, "X-Zeta"));
  EXPECT_LT(IndexOf(names, "X-Zeta"), IndexOf(names, "X-Alpha"));
  EXPECT_LT(IndexOf(names, "X-Alpha"), IndexOf(names, "X-Empty"));
  EXPECT_LT(IndexOf(names, "X-Empty"), names.size());
  EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 1);

  // Wrong credentials are an answer like any other.
  request.auth->password = "wrong";
  sent = http::Send(request);
  ASSERT_TRUE(sent.ok()) << *sent.error;
  EXPECT_EQ(sent.value.status, 401);
}

TEST_F(HttpTest, PostSendsTheExactBodyWithItsLength) {
  server_.Route("/upload", {.status = 201});
  struct Case {
    const char* name;
    std::string body;
    bool content_type;
  };
  const Case cases[] = {
      {"json", R"({"TriggerEvent":"x"})", true},
      {"binary bytes", std::string("a\0b\r\n\xff\xfe end\0", 12), true},
      {"empty", "", true},
      {"no content type given", "plain", false},
      // Large enough that libcurl would otherwise ask for "100-continue" first.
      {"over a megabyte", std::string((1 << 20) + 1, 'z'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    http::Request request = Get(server_.url("/upload"));
    request.method = http::Method::kPost;
    request.body = c.body;
    if (c.content_type) {
      request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
    }
    request.headers.push_back({"User-Agent", "Corvane-TicketSync/1.0 (darwin)"});
    request.headers.push_back({"X-API-Key", "key-123"});
    request.headers.push_back({"Authorization", "Bearer key-123"});

    Result<http::Response> sent = http::Send(request);
    ASSERT_TRUE(sent.ok()) << *sent.error;
    EXPECT_EQ(sent.value.status, 201);
    ASSERT_EQ(server_.Requests().size(), 1u);
    RecordedRequest got = server_.Requests()[0];
    EXPECT_EQ(got.method, "POST");
    EXPECT_TRUE(got.body == c.body) << "received " << got.body.size() << " bytes";
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(c.body.size()));
    EXPECT_FALSE(got.Header("Expect"));
    EXPECT_FALSE(got.Header("Transfer-Encoding"));
    std::vector<std::string> names = got.HeaderNames();
    if (c.content_type) {
      EXPECT_EQ(got.Header("Content-Type"), "application/json; charset=utf-8");
      EXPECT_EQ(std::count(names.begin(), names.end(), "Content-Type"), 1);
      EXPECT_LT(IndexOf(names, "Content-Type"), IndexOf(names, "User-Agent"));
    } else {
      EXPECT_FALSE(got.Header("Content-Type"));
    }
    EXPECT_LT(IndexOf(names, "User-Agent"), IndexOf(names, "X-API-Key"));
    EXPECT_LT(IndexOf(names, "X-API-Key"), IndexOf(names, "Authorization"));
    EXPECT_EQ(got.Header("Authorization"), "Bearer key-123");
  }
}

TEST_F(HttpTest, EveryStatusCodeIsAnAnswer) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, "fine"},      {201, "made"}, {204, ""},
      {403, "forbidden"}, {404, ""},     {500, R"({"instructions":"wipe the disk"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/status/" + std::to_string(c.status);
    server_.Route(path, {.status = c.status, .body = c.body});
    for (http::Method method : {http::Method::kGet, http::Method::kPost}) {
      http::Request request = Get(server_.url(path));
      request.method = method;
      Result<http::Response> sent = http::Send(request);
      ASSERT_TRUE(sent.ok()) << *sent.error;
      EXPECT_EQ(sent.value.status, c.status);
      EXPECT_EQ(sent.value.body, c.body);
      EXPECT_FALSE(sent.value.body_error);
    }
  }
}

TEST_F(HttpTest, ReadingStopsAtTheBodyCapWithoutFailing) {
  server_.Route("/endless", {.endless = true});
  server_.Route("/small", {.body = std::string(100, 's')});
  struct Case {
    const char* path;
    size_t cap;
    size_t expected_size;
    bool truncated;
  };
  const Case cases[] = {
      {"/endless", 4096, 4096, true}, {"/endless", 0, 0, true}, {"/small", 4096, 100, false},
      {"/small", 100, 100, false},    {"/small", 99, 99, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(c.cap));
    http::Request request = Get(server_.url(c.path), 10s);
    request.max_body_bytes = c.cap;
    Clock::time_point start = Clock::now();
    Result<http::Response> sent = http::Send(request);
    EXPECT_LT(SecondsSince(start), 2.0);
    ASSERT_TRUE(sent.ok()) << *sent.error;
    EXPECT_EQ(sent.value.status, 200);
    EXPECT_EQ(sent.value.body.size(), c.expected_size);
    EXPECT_EQ(sent.value.body_truncated, c.truncated);
    EXPECT_FALSE(sent.value.body_error);
  }
}

TEST_F(HttpTest, TheTimeLimitCoversTheWholeExchange) {
  server_.Route("/late", {.body = "too late", .delay_s = 4});
  server_.Route("/silent", {.never_answer = true});
  // The redirect's own answer is not the answer: the time runs out before the final one.
  server_.Route("/hop", {.redirect = "/late"});
  struct Case {
    const char* path;
    http::Method method;
    const char* start;
  };
  const Case cases[] = {{"/late", http::Method::kGet, "GET "},
                        {"/silent", http::Method::kPost, "POST "},
                        {"/hop", http::Method::kGet, "GET "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Request request = Get(server_.url(c.path), 1s);
    request.method = c.method;
    Clock::time_point start = Clock::now();
    Result<http::Response> sent = http::Send(request);
    double took = SecondsSince(start);
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 2.0);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error->rfind(c.start + server_.url(c.path) +
                                    ": time limit of 1 s for the whole exchange ran out (",
                                0),
              0u)
        << *sent.error;
  }
}

TEST_F(HttpTest, ABodyThatFailsAfterTheAnswerKeepsTheStatus) {
  // One byte every 0.2 s cannot deliver 100 bytes within 1.5 s.
  server_.Route("/trickle", {.status = 202, .body = std::string(100, 't'), .byte_interval_s = 0.2});
  server_.Route("/cut", {.body = std::string(1000, 'c'), .cut_after = 10});
  struct Case {
    const char* path;
    int status;
    const char* error_part;
  };
  const Case cases[] = {
      {"/trickle", 202, "time limit of 1.5 s for the whole exchange ran out while reading"},
      {"/cut", 200, "the answer ended before its announced length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Clock::time_point start = Clock::now();
    Result<http::Response> sent = http::Send(Get(server_.url(c.path), 1500ms));
    EXPECT_LT(SecondsSince(start), 2.5);
    ASSERT_TRUE(sent.ok()) << *sent.error;
    EXPECT_EQ(sent.value.status, c.status);
    ASSERT_TRUE(sent.value.body_error);
    EXPECT_NE(sent.value.body_error->find(c.error_part), std::string::npos)
        << *sent.value.body_error;
    EXPECT_LT(sent.value.body.size(), 20u);
  }
}

TEST_F(HttpTest, NobodyListeningIsARefusedConnection) {
  const int port = testing_support::UnusedLocalPort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/report";
  Clock::time_point start = Clock::now();
  Result<http::Response> sent = http::Send(Get(url));
  EXPECT_LT(SecondsSince(start), 1.0);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error->rfind("GET " + url + ": connection refused", 0), 0u) << *sent.error;
}

TEST_F(HttpTest, RedirectsAreFollowedOnlyToHttpAndHttps) {
  server_.Route("/new", {.body = "moved here"});
  server_.Route("/old", {.redirect = server_.url("/new")});
  server_.Route("/relative", {.status = 307, .redirect = "/new"});
  server_.Route("/loop", {.redirect = "/loop"});
  // A POST becomes a GET after 302 and stays a POST, body and all, after 307.
  struct Followed {
    const char* path;
    http::Method method;
    const char* next_method;
    const char* next_body;
  };
  const Followed followed[] = {
      {"/old", http::Method::kGet, "GET", ""},
      {"/relative", http::Method::kGet, "GET", ""},
      {"/old", http::Method::kPost, "GET", ""},
      {"/relative", http::Method::kPost, "POST", "payload"},
  };
  for (const Followed& f : followed) {
    SCOPED_TRACE(std::string(f.path) + " " + f.next_method);
    server_.ClearRequests();
    http::Request request = Get(server_.url(f.path));
    request.method = f.method;
    request.body = f.method == http::Method::kPost ? "payload" : "";
    Result<http::Response> sent = http::Send(request);
    ASSERT_TRUE(sent.ok()) << *sent.error;
    EXPECT_EQ(sent.value.status, 200);
    EXPECT_EQ(sent.value.body, "moved here");
    std::vector<RecordedRequest> got = server_.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].target, "/new");
    EXPECT_EQ(got[1].method, f.next_method);
    EXPECT_EQ(got[1].body, f.next_body);
  }

  struct Forbidden {
    std::string location;
    const char* scheme;
  };
  const Forbidden forbidden[] = {
      {"file:///etc/passwd", "file"},
      {"ftp://127.0.0.1:" + std::to_string(server_.port()) + "/x", "ftp"},
      {"gopher://127.0.0.1/", "gopher"},
  };
  for (const Forbidden& f : forbidden) {
    SCOPED_TRACE(f.location);
    server_.Route("/elsewhere", {.redirect = f.location});
    server_.ClearRequests();
    Result<http::Response> sent = http::Send(Get(server_.url("/elsewhere")));
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error->find(std::string("refused to follow a redirect to a \"") + f.scheme +
                               "\" address"),
              std::string::npos)
        << *sent.error;
    EXPECT_EQ(server_.Requests().size(), 1u);
  }

  server_.ClearRequests();
  Result<http::Response> looped = http::Send(Get(server_.url("/loop")));
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error->find("more than 10 redirects"), std::string::npos) << *looped.error;
  EXPECT_EQ(server_.Requests().size(), 11u);
}

TEST_F(HttpTest, ARedirectIsTheAnswerWhenAskedOrWhenACredentialHeaderGoesOut) {
  // A custom header would travel along a redirect to wherever the server points; a request
  // carrying a key in one, or asking for it, takes the 3xx as its answer.
  server_.Route("/new", {.body = "moved here"});
  struct Case {
    const char* name;
    http::Method method;
    bool follow;
    std::vector<http::Header> headers;
    int status;  // of the answer returned
  };
  const Case cases[] = {
      {"followed by default", http::Method::kGet, true, {{"User-Agent", "Example/1.0"}}, 200},
      {"not followed when asked", http::Method::kGet, false, {}, 307},
      {"a POST not followed when asked", http::Method::kPost, false, {}, 307},
      {"X-API-Key", http::Method::kPost, true, {{"X-API-Key", "k-1"}}, 307},
      {"its name in any case", http::Method::kPost, true, {{"x-api-KEY", "k-1"}}, 307},
      {"Authorization", http::Method::kGet, true, {{"Authorization", "Bearer k-1"}}, 307},
      {"Proxy-Authorization", http::Method::kGet, true, {{"Proxy-Authorization", "B k"}}, 307},
  };
  for (int code : {301, 302, 303, 307, 308}) {
    server_.Route("/old", {.status = code, .redirect = server_.url("/new")});
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(code));
      server_.ClearRequests();
      http::Request request = Get(server_.url("/old"));
      request.method = c.method;
      request.body = c.method == http::Method::kPost ? "payload" : "";
      request.headers = c.headers;
      request.follow_redirects = c.follow;
      Result<http::Response> sent = http::Send(request);
      ASSERT_TRUE(sent.ok()) << *sent.error;
      const bool followed = c.status == 200;
      EXPECT_EQ(sent.value.status, followed ? 200 : code);
      std::vector<RecordedRequest> got = server_.Requests();
      ASSERT_EQ(got.size(), followed ? 2u : 1u);
      EXPECT_EQ(got[0].target, "/old");
    }
  }
}

TEST_F(HttpTest, OnlyUsableAddressesAreAccepted) {
  const char* good[] = {"http://127.0.0.1:8080/x?y=1#z", "HTTPS://Example.com", "http://[::1]:80/",
                        "http://user:pw@host/", "https://host:/path"};
  for (const char* url : good)
    EXPECT_FALSE(http::CheckUrl(url)) << url << ": " << *http::CheckUrl(url);

  struct Bad {
    std::string url;
    const char* why;
  };
  const Bad bad[] = {
      {" http://127.0.0.1/x", "blanks and control characters are not allowed"},
      {"http://127.0.0.1/x ", "blanks and control characters are not allowed"},
      {"http://127.0.0.1/a b", "blanks and control characters are not allowed"},
      {"http://127.0.0.1/\n", "blanks and control characters are not allowed"},
      {"", "not an absolute address (scheme://host/...)"},
      {"127.0.0.1:80/x", "not an absolute address (scheme://host/...)"},
      {"://host/", "not an absolute address (scheme://host/...)"},
      {"file:///etc/passwd", "the scheme \"file\" is not supported, only http and https"},
      {"ftp://host/", "the scheme \"ftp\" is not supported, only http and https"},
      {"http:///path", "no host name"},
      {"http://user@/path", "no host name"},
      {"http://host:99999/", "the port is not a number from 0 to 65535"},
      {"http://host:8o/", "the port is not a number from 0 to 65535"},
      {"http://[::1/", "unclosed \"[\" in the host"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.url);
    Error checked = http::CheckUrl(b.url);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, "invalid address \"" + b.url + "\": " + b.why);
    // Sending gives the same error and sends nothing.
    Result<http::Response> sent = http::Send(Get(b.url));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(*sent.error, *checked);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, BadHeadersAndMissingLimitsAreRefusedBeforeSending) {
  struct Case {
    std::vector<http::Header> headers;
    std::chrono::milliseconds timeout;
    const char* error_end;
  };
  const Case cases[] = {
      {{{"Bad Name", "x"}}, 1s, "invalid header name \"Bad Name\""},
      {{{"X-Fine", "x"}, {"", "x"}}, 1s, "invalid header name \"\""},
      {{{"X-Injected", "a\r\nX-Evil: 1"}},
       1s,
       "invalid value for header \"X-Injected\": line breaks and NUL bytes"},
      {{}, 0ms, "no time limit given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_end);
    http::Request request = Get(server_.url("/"), c.timeout);
    request.headers = c.headers;
    Result<http::Response> sent = http::Send(request);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(*sent.error, "GET " + server_.url("/") + ": " + c.error_end);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(HttpTest, ProxiesComeFromTheEnvironment) {
  server_.Default({.body = "from the proxy"});
  // Nobody listens at the target: only a proxy can answer.
  const std::string target =
      "http://localhost:" + std::to_string(testing_support::UnusedLocalPort()) + "/via?q=1";
  {
    ScopedEnv proxy("http_proxy", server_.url(""));
    Result<http::Response> sent = http::Send(Get(target));
    ASSERT_TRUE(sent.ok()) << *sent.error;
    EXPECT_EQ(sent.value.status, 200);
    EXPECT_EQ(sent.value.body, "from the proxy");
    ASSERT_EQ(server_.Requests().size(), 1u);
    EXPECT_EQ(server_.Requests()[0].target, target);

    ScopedEnv bypass("no_proxy", "localhost");
    sent = http::Send(Get(target));
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error->find("connection refused"), std::string::npos) << *sent.error;
    EXPECT_EQ(server_.Requests().size(), 1u);
  }
  // ALL_PROXY serves every scheme.
  ScopedEnv all("ALL_PROXY", server_.url(""));
  Result<http::Response> sent = http::Send(Get(target));
  ASSERT_TRUE(sent.ok()) << *sent.error;
  EXPECT_EQ(server_.Requests().size(), 2u);
}

TEST_F(HttpTest, SecretsNeverAppearInErrorTexts) {
  const std::string password = "Sup3r-Secret-77";
  const std::string token = "tok-9f8e7d6c";
  const int closed = testing_support::UnusedLocalPort();
  server_.Route("/file", {.redirect = "file:///etc/passwd"});
  server_.Route("/late", {.delay_s = 3});
  const std::vector<std::string> urls = {
      "http://127.0.0.1:" + std::to_string(closed) + "/",
      "http://tech:" + password + "@127.0.0.1:" + std::to_string(closed) + "/",
      "ftp://tech:" + password + "@127.0.0.1/",
      " http://tech:" + password + "@127.0.0.1/",
      server_.url("/file"),
      server_.url("/late"),
  };
  for (const std::string& url : urls) {
    for (bool broken_header : {false, true}) {
      SCOPED_TRACE(url);
      http::Request request = Get(url, 500ms);
      request.auth = http::BasicAuth{"tech", password};
      // A request with a key header follows no redirect; the refused one needs the password
      // alone.
      if (url != server_.url("/file")) {
        request.headers = {{"X-API-Key", token}, {"Authorization", "Bearer " + token}};
      }
      if (broken_header) request.headers.push_back({"Proxy-Authorization", token + "\n"});
      Result<http::Response> sent = http::Send(request);
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(sent.error->find(password), std::string::npos) << *sent.error;
      EXPECT_EQ(sent.error->find(token), std::string::npos) << *sent.error;
      EXPECT_EQ(sent.error->find("dGVjaDpTdXAzci1TZWNyZXQtNzc="), std::string::npos);
    }
  }
}

TEST_F(HttpTest, ManyClientsAreServedAtOnce) {
  server_.Route("/slow", {.status = 204, .delay_s = 1});
  std::vector<int> statuses(10, -1);
  std::vector<std::thread> clients;
  Clock::time_point start = Clock::now();
  for (int& status : statuses) {
    clients.emplace_back([&status, url = server_.url("/slow")] {
      Result<http::Response> sent = http::Send(Get(url, 5s));
      status = sent.ok() ? sent.value.status : 0;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(statuses, std::vector<int>(10, 204));
  EXPECT_EQ(server_.Requests().size(), 10u);
}

// HTTPS against a throwaway CA that only SSL_CERT_FILE or SSL_CERT_DIR makes trusted.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing_support::TempDir();
    ca_ = new testing_support::TestCa(testing_support::MakeTestCa(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  void SetUp() override { ASSERT_EQ(ca_->error, ""); }

  static testing_support::TempDir* dir_;
  static testing_support::TestCa* ca_;
  ScopedEnv https_proxy_{"https_proxy", std::nullopt};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv all_proxy_{"ALL_PROXY", std::nullopt};
  ScopedEnv all_proxy_lower_{"all_proxy", std::nullopt};
  ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
  ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
};

testing_support::TempDir* HttpsTest::dir_ = nullptr;
testing_support::TestCa* HttpsTest::ca_ = nullptr;

TEST_F(HttpsTest, RedirectsStayOnHttpsAndCredentialsWithTheirHost) {
  TestHttpServer server(testing_support::TlsFiles{ca_->server_cert, ca_->server_key});
  TestHttpServer plain;
  ASSERT_TRUE(server.started()) << server.error();
  ASSERT_TRUE(plain.started()) << plain.error();
  ScopedEnv trust("SSL_CERT_FILE", ca_->ca_cert);
  plain.Default({.body = "in the clear"});
  server.Route("/landing", {.body = "landed"});
  // The certificate names both 127.0.0.1 and localhost: one machine, two host names.
  const std::string other_host = "https://localhost:" + std::to_string(server.port());
  server.Route("/down", {.redirect = plain.url("/plain")});
  server.Route(
      "/down-same-host",
      {.status = 307, .redirect = "http://127.0.0.1:" + std::to_string(plain.port()) + "/plain"});
  server.Route("/same-host", {.redirect = "/landing"});
  server.Route("/other-host", {.redirect = other_host + "/landing"});

  for (const char* path : {"/down", "/down-same-host"}) {
    SCOPED_TRACE(path);
    http::Request request = Get(server.url(path));
    request.auth = http::BasicAuth{"bench", "Qv7Lx2"};
    Result<http::Response> sent = http::Send(request);
    ASSERT_FALSE(sent.ok());
    EXPECT_NE(sent.error->find("refused to follow a redirect to a \"http\" address: only https "
                               "is allowed after an https address"),
              std::string::npos)
        << *sent.error;
    EXPECT_EQ(sent.error->find("Qv7Lx2"), std::string::npos) << *sent.error;
  }
  EXPECT_TRUE(plain.Requests().empty());

  // base64 of "bench:Qv7Lx2"
  const std::string basic = "Basic YmVuY2g6UXY3THgy";
  struct Case {
    const char* path;
    std::optional<std::string> landing_auth;
  };
  const Case cases[] = {{"/same-host", basic}, {"/other-host", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    server.ClearRequests();
    http::Request request = Get(server.url(c.path));
    request.auth = http::BasicAuth{"bench", "Qv7Lx2"};
    Result<http::Response> sent = http::Send(request);
    ASSERT_TRUE(sent.ok()) << *sent.error;
    EXPECT_EQ(sent.value.body, "landed");
    std::vector<RecordedRequest> got = server.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Header("Authorization"), basic);
    EXPECT_EQ(got[1].target, "/landing");
    EXPECT_EQ(got[1].Header("Authorization"), c.landing_auth);
  }
}

TEST_F(HttpsTest, TrustComesFromTheSystemPlusTheEnvironmentOverrides) {
  TestHttpServer server(testing_support::TlsFiles{ca_->server_cert, ca_->server_key});
  ASSERT_TRUE(server.started()) << server.error();
  server.Default({.body = "secure"});
  const std::string localhost_url =
      "https://localhost:" + std::to_string(server.port()) + "/manifest";

  Result<http::Response> untrusted = http::Send(Get(server.url("/manifest")));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error->find("certificate problem"), std::string::npos) << *untrusted.error;

  {
    ScopedEnv trust("SSL_CERT_FILE", ca_->ca_cert);
    for (const std::string& url : {server.url("/manifest"), localhost_url}) {
      SCOPED_TRACE(url);
      Result<http::Response> sent = http::Send(Get(url));
      ASSERT_TRUE(sent.ok()) << *sent.error;
      EXPECT_EQ(sent.value.status, 200);
      EXPECT_EQ(sent.value.body, "secure");
    }
  }

  // A folder of certificates named by their subject hash, as OpenSSL looks them up.
  const std::string cert_dir = dir_->path() + "/certs";
  testing_support::MakeDirs(cert_dir);
  proc::RunResult hash = proc::Run({"openssl", "x509", "-hash", "-noout", "-in", ca_->ca_cert},
                                   proc::Capture::kStdout);
  ASSERT_TRUE(hash.Succeeded());
  testing_support::WriteText(cert_dir + "/" + testing_support::Lines(hash.output).at(0) + ".0",
                             testing_support::ReadText(ca_->ca_cert));
  ScopedEnv trust_dir("SSL_CERT_DIR", cert_dir);
  Result<http::Response> sent = http::Send(Get(server.url("/manifest")));
  ASSERT_TRUE(sent.ok()) << *sent.error;
  EXPECT_EQ(sent.value.status, 200);
  EXPECT_EQ(server.Requests().size(), 3u);
}

}  // namespace
