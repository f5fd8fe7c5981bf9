/*
 * Starts the shop program as a child process and talks plain HTTP to it over loopback. The
 * constructor forks the child with its output sent to files, then polls the output file until the
 * port is announced or the child ends. That port feeds url() and can be passed to Exchange, which
 * sends a ready-made request such as AgentPost builds and reads one answer. Stop ends and reaps
 * the child, and the destructor calls it too.
 */
#include "support/shop_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/sandbox.h"

namespace testing_support {

std::string ShopProgram() { return std::string(TRELLAX_TEST_BINARY_DIR) + "/trellax-shop"; }

ShopServer::ShopServer(const std::string& dir, const std::vector<std::string>& args,
                       int start_seconds) {
  // Numbers the output files across the whole process, so two servers sharing one dir do not
  // overwrite each other's output.
  static int count = 0;
  const std::string stem = dir + "/shop-server-" + std::to_string(++count);
  out_file_ = stem + ".out";
  err_file_ = stem + ".err";
  std::vector<std::string> argv_strings{ShopProgram()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The files are opened before chdir, so a relative dir still resolves from the parent's
    // working folder.
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const std::string says = "Listening on http";
  WaitFor(
      [&] {
        for (const std::string& line : Lines()) {
          if (line.rfind(says, 0) != 0) continue;
          const std::size_t colon = line.rfind(':');
          port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
          return true;
        }
        int status = 0;
        // A child that ends early is reaped here and the wait stops at once. Setting pid_ to -1
        // keeps Stop from signalling a process id the system may have reused.
        return waitpid(pid_, &status, WNOHANG) == pid_ ? (pid_ = -1, true) : false;
      },
      start_seconds * 1000);
}

ShopServer::~ShopServer() { Stop(); }

std::string ShopServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> ShopServer::Lines() const {
  return testing_support::Lines(ReadText(out_file_));
}

std::string ShopServer::Err() const { return ReadText(err_file_); }

// Returns the exit code only for a normal exit within 30 seconds of SIGTERM; a forced kill, death
// by signal or no running child gives -1. Calling it again is harmless.
int ShopServer::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 30000);
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  port_ = 0;
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

HttpReply Exchange(std::uint16_t port, const std::string& request,
                   std::chrono::milliseconds limit) {
  HttpReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string received;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE that
      // would end the test program. Reading still follows, as an answer may already have arrived.
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    for (;;) {
      // Recomputed each round, so many small chunks cannot stretch the total past the limit.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      const std::size_t end = received.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // One answer is enough: its head and as much body as Content-Length says.
      std::size_t length = 0;
      const std::size_t at = received.find("Content-Length: ");
      // A match beyond the head belongs to the body and is ignored. With the head ending at 60 and
      // a length of 5, reading stops at 69 bytes.
      if (at != std::string::npos && at < end)
        length = std::strtoul(received.c_str() + at + 16, nullptr, 10);
      if (received.size() >= end + 4 + length) break;
    }
  }
  close(fd);
  const std::size_t end = received.find("\r\n\r\n");
  // Without a complete head the default reply is returned; a body cut short by the limit is still
  // passed on.
  if (received.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(received.c_str() + 9);
  reply.head = received.substr(0, end);
  reply.body = received.substr(end + 4);
  return reply;
}

std::string AgentPost(const std::string& path, const std::string& key, const std::string& body,
                      const std::string& user_agent) {
  // The length counts bytes, not characters, as HTTP requires.
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         "Content-Type: application/json; charset=utf-8\r\nUser-Agent: " + user_agent +
         "\r\nX-API-Key: " + key + "\r\nAuthorization: Bearer " + key +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace testing_support
