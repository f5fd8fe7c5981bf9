/*
 * Runs a Python HTTP server as a child process and talks to it through files in a temporary
 * folder: config.json carries the answers to it, requests.jsonl brings the requests back, and a
 * port file tells where it listens. Route, Default and ClearAnswers change the JSON in config_ and
 * then rewrite the whole file, while Requests parses the log afresh at each call. Bodies cross
 * both files as Base64, because JSON text cannot hold arbitrary bytes. A failed start, config
 * write or log reset is left in error_ instead of being thrown.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/fsutil.h"

extern char** environ;

namespace testing_support {
namespace {

constexpr const char* kServerScript = TRELLAX_TEST_SOURCE_DIR "/tests/support/http_test_server.py";
constexpr int kStartTimeoutMs = 10000;
constexpr int kStopTimeoutMs = 5000;

// Bits enter `bits` eight at a time and leave six at a time from the top; `count` is how many are
// still waiting. Bits already written stay above them and are masked off by 63. For "Ma" the
// digits are 19 (T) and 22 (W), four bits 0001 remain and become 000100 (E), and one "=" makes
// "TWE=".
std::string Base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kDigits[(bits >> count) & 63];
    }
  }
  // Two or four bits can be left over; they are filled up with zeros on the right to make a whole
  // digit.
  if (count > 0) out += kDigits[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// The reverse of Base64Encode: six bits enter per digit and a byte leaves once eight are waiting.
// Bits left at the end are the encoder's zero filling and are dropped: "TWE=" holds 18 bits,
// giving two bytes and two spare bits. Characters outside the alphabet are skipped, not reported.
std::string Base64Decode(std::string_view text) {
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      continue;  // padding
    }
    bits = (bits << 6) | static_cast<unsigned>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// Apart from the headers and the body, a field at its default is left out, so the script sees a
// key just where the test asked for something.
nlohmann::json AnswerJson(const HttpAnswer& answer) {
  nlohmann::json out = nlohmann::json::object();
  if (answer.status != 0) out["status"] = answer.status;
  nlohmann::json headers = nlohmann::json::array();
  // `headers` is already an array, so the pair is added as a two-element array; this keeps the
  // order and repeated names, which an object would lose.
  for (const auto& [name, value] : answer.headers) headers.push_back({name, value});
  out["headers"] = headers;
  out["body_base64"] = Base64Encode(answer.body);
  if (answer.delay_s > 0) out["delay"] = answer.delay_s;
  if (answer.never_answer) out["never_answer"] = true;
  if (answer.endless) out["endless"] = true;
  if (answer.byte_interval_s > 0) out["byte_interval"] = answer.byte_interval_s;
  if (answer.cut_after) out["cut_after"] = *answer.cut_after;
  if (!answer.redirect.empty()) out["redirect"] = answer.redirect;
  if (answer.basic_auth) {
    out["auth"] = {{"user", answer.basic_auth->first}, {"password", answer.basic_auth->second}};
  }
  return out;
}

// Asks every 10 ms without blocking. True also means that the child has been reaped, or that there
// is no such child to wait for, so the PID must not be signalled afterwards.
bool ExitedWithin(pid_t pid, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The lengths are compared first because a string_view need not end in a null byte and
    // strncasecmp alone would accept a mere prefix.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::HeaderNames() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

TestHttpServer::TestHttpServer(std::optional<TlsFiles> tls) : tls_(tls.has_value()) {
  const std::string base = dir_.path();
  // The config file has to be there before the server starts, since its path is passed on the
  // command line.
  WriteConfig();
  std::vector<std::string> args = {
      "python3",     kServerScript,  "--config", base + "/config.json",
      "--port-file", base + "/port", "--log",    base + "/requests.jsonl"};
  if (tls) args.insert(args.end(), {"--cert", tls->cert, "--key", tls->key});
  WriteText(base + "/requests.jsonl", "");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string err_path = base + "/server.err";
  posix_spawn_file_actions_addopen(&actions, 1, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0644);
  // Standard error joins standard output in server.err, whose text is quoted when the start fails.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change until the spawn has
  // returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    pid_ = -1;
    error_ = std::string("cannot start python3: ") + std::strerror(rc);
    return;
  }

  const std::string port_file = base + "/port";
  bool exited = false;
  // Ends at the first of three events: the port file appears, the child exits, or the time runs
  // out. Watching for the exit makes a broken start fail at once and not after ten seconds.
  WaitFor(
      [&] {
        if (PathExists(port_file)) return true;
        int status = 0;
        exited = waitpid(pid_, &status, WNOHANG) == pid_;
        return exited;
      },
      kStartTimeoutMs);
  if (exited) {
    // The waitpid above has reaped the child; the PID may be given to another process, so the
    // destructor must not signal it.
    pid_ = -1;
    error_ = "the test server ended at start: " + ReadText(err_path);
    return;
  }
  // Here the child still runs: pid_ is kept, and the destructor stops it.
  if (!PathExists(port_file)) {
    error_ = "the test server did not report its port: " + ReadText(err_path);
    return;
  }
  // Text that is not a number gives 0, which started() treats as not started.
  port_ = std::atoi(ReadText(port_file).c_str());
  if (port_ <= 0) error_ = "the test server reported no usable port";
}

TestHttpServer::~TestHttpServer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The server gets five seconds to end politely. After SIGKILL the wait may block, and it is
  // repeated only when a signal interrupts it.
  if (!ExitedWithin(pid_, kStopTimeoutMs)) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// Replaces an earlier answer for the same path and leaves the other routes as they are.
void TestHttpServer::Route(const std::string& path, const HttpAnswer& answer) {
  config_["routes"][path] = AnswerJson(answer);
  WriteConfig();
}

void TestHttpServer::Default(const HttpAnswer& answer) {
  config_["default"] = AnswerJson(answer);
  WriteConfig();
}

void TestHttpServer::ClearAnswers() {
  config_ = nlohmann::json::object();
  WriteConfig();
}

void TestHttpServer::WriteConfig() {
  // Replaced whole, so that a request arriving meanwhile reads the old or the new answers.
  Error failed = fsutil::WriteFileAtomic(dir_.path() + "/config.json", config_.dump());
  // started() goes by the port alone, so a failure after the start shows only in error().
  if (failed) error_ = *failed;
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::vector<RecordedRequest> requests;
  std::string log = ReadText(dir_.path() + "/requests.jsonl");
  size_t start = 0;
  // A line still being written has no line break yet and waits for the next call.
  for (size_t end = log.find('\n'); end != std::string::npos;
       start = end + 1, end = log.find('\n', start)) {
    // With exceptions turned off, a line that is not JSON comes back as discarded and is passed
    // over.
    nlohmann::json entry = nlohmann::json::parse(log.substr(start, end - start), nullptr, false);
    if (entry.is_discarded()) continue;
    RecordedRequest request;
    request.method = entry.value("method", "");
    request.target = entry.value("target", "");
    for (const auto& header : entry.value("headers", nlohmann::json::array())) {
      request.headers.emplace_back(header.at(0).get<std::string>(),
                                   header.at(1).get<std::string>());
    }
    request.body = Base64Decode(entry.value("body_base64", ""));
    requests.push_back(std::move(request));
  }
  return requests;
}

// `count` is the total since the last ClearRequests, not the number of further requests.
bool TestHttpServer::WaitForRequests(size_t count, int timeout_ms) const {
  return WaitFor([&] { return Requests().size() >= count; }, timeout_ms);
}

void TestHttpServer::ClearRequests() {
  // The server appends, so its next record lands at the start of the emptied file.
  if (truncate((dir_.path() + "/requests.jsonl").c_str(), 0) != 0) {
    error_ = std::string("cannot clear the request log: ") + std::strerror(errno);
  }
}

int UnusedLocalPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The port was left at 0, which asks the system for a free one; getsockname then tells which it
  // chose. If either call fails the result is 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace testing_support
