// The shop server's HTTP side: one thread runs every connection as a coroutine (an idle
// connection costs a socket, not a thread). Uploads are checked from their head before the body
// is read, bodies are read within their limit and time, and the answer (204, or a bare error
// status) goes out once the writer has stored or kept the upload. Nothing in an answer body is
// meant for the agent, which looks only at the status.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "common/error.h"
#include "shop/intake.h"
#include "shop/keys.h"
#include "shop/ratelimit.h"

namespace shop {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8443;      // 0: any free port (the tests)
  std::string tls_cert, tls_key;  // both set: HTTPS
  // A sender gets this long for its request line and headers, and this long for its body.
  std::chrono::milliseconds head_time = std::chrono::seconds(10);
  std::chrono::milliseconds body_time = std::chrono::seconds(30);
  std::chrono::milliseconds idle_time = std::chrono::seconds(60);  // between kept-alive requests
  // How long a connection waits for the writer before it keeps the upload in the spool itself
  // (the agent waits 5 s in all).
  std::chrono::milliseconds answer_time = std::chrono::seconds(2);
  Limits limits;
};

struct ServerParts {
  Writer* writer = nullptr;
  KeyBook* keys = nullptr;
  std::filesystem::path spool;  // the writer's spool, for uploads it does not answer in time
};

// Binds, then calls `listening` with the bound port, then serves until SIGINT or SIGTERM (or
// `stop` is called from another thread through the handle it fills). Returns an error when it
// cannot bind or load the TLS files.
struct StopHandle {
  std::function<void()> stop;
};
Error Serve(const ServerOptions& options, const ServerParts& parts,
            const std::function<void(std::uint16_t port)>& listening, StopHandle* handle);

}  // namespace shop
