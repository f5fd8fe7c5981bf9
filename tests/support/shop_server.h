// The real shop server for tests: `trellax-shop` started with the arguments given, its output
// read until it says where it listens, stopped (SIGTERM to the one process it started, then
// waited for) when the object goes. And a plain HTTP/1.1 client for requests the agent would
// never send (duplicates, stalls, odd heads).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

std::string ShopProgram();

class ShopServer {
 public:
  // Starts `trellax-shop <args>` in `dir` and waits up to `start_seconds` for "Listening on".
  ShopServer(const std::string& dir, const std::vector<std::string>& args, int start_seconds = 60);
  ~ShopServer();
  ShopServer(const ShopServer&) = delete;
  ShopServer& operator=(const ShopServer&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path = "") const;
  // Standard output so far, line by line; standard error so far.
  std::vector<std::string> Lines() const;
  std::string Err() const;
  // SIGTERM, then waits up to 30 s; the exit status, or -1 when it had to be killed.
  int Stop();

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string out_file_, err_file_;
};

struct HttpReply {
  int status = 0;  // 0: no answer (refused, closed, timed out)
  std::string head;
  std::string body;
};

// Sends `request` (the whole request as bytes) to 127.0.0.1:port and reads one answer, waiting
// at most `limit` in all.
HttpReply Exchange(std::uint16_t port, const std::string& request,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
// A POST as the agent sends it: Content-Type, User-Agent, X-API-Key and Bearer, Content-Length.
std::string AgentPost(
    const std::string& path, const std::string& key, const std::string& body,
    const std::string& user_agent = "Corvane-OneWayReporter/1.0 (darwin; sondrel)");

}  // namespace testing_support
