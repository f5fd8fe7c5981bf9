#include "shop/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <csignal>
#include <exception>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>

#include "shop/head.h"
#include "shop/incidents.h"
#include "shop/report.h"
#include "shop/spool.h"

namespace shop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Every asynchronous step hands back its error code instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// After a refusal the server stops reading, but a sender may still be pushing its body: closing
// with unread bytes would reset the connection and could destroy the answer before the sender
// reads it. So the rest is read and dropped for a short while first.
constexpr auto kLingerTime = 2s;
constexpr std::size_t kLingerBytes = kMaxTicketBytes + kMaxHeadBytes;

// The io_context's own executor type, not the type-erased one: cheaper, and plain enough for the
// static analyzer to follow.
using IoExecutor = asio::io_context::executor_type;
using IoTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, IoExecutor>;

// What outlives the io_context: other threads (the writer, a stop handle) reach the io thread
// only through it, and only while `io` is set. Serve clears it once the io_context has stopped
// running, before the io_context goes.
struct StopState {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  std::function<void()> stop;
};

struct Shared {
  IoExecutor executor;
  std::shared_ptr<StopState> state;
  const ServerOptions& options;
  ServerParts parts;
  RateLimiter per_key;
  RateLimiter per_mac;
  bool stopping = false;
  // Connections waiting for their next request; closed at once when the server stops.
  std::list<beast::tcp_stream*> idle;
};

beast::tcp_stream& Lowest(beast::tcp_stream& stream) { return stream; }
beast::tcp_stream& Lowest(beast::ssl_stream<beast::tcp_stream>& stream) {
  return beast::get_lowest_layer(stream);
}

Millis NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool WantsContinue(const http::request_header<>& header) {
  const auto expect = header.find(http::field::expect);
  return expect != header.end() && beast::iequals(expect->value(), "100-continue");
}

int StatusOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::kStored:
    case Outcome::kKept:
      return 204;
    case Outcome::kRejected:
      return 401;  // the key is not one of the report's shop
    case Outcome::kFailed:
      break;
  }
  return 503;
}

// Hands an intake to the writer and waits for its outcome without blocking the io thread: the
// writer's answer is posted back to the io thread, where it wakes a timer the connection waits
// on. The pending wait also keeps the io_context running during a stop. The agent gives up after
// 5 s, so a writer that has not answered within the answer time (a database that hangs, a lock
// held elsewhere) does not decide: the connection keeps the upload in the spool itself and it
// counts as kept. Should the writer store it after all, the spool's copy is a duplicate then.
asio::awaitable<Outcome> Submitted(const Shared& shared, Intake intake) {
  struct Waiting {
    explicit Waiting(const IoExecutor& executor) : wake(executor) {}
    IoTimer wake;
    std::optional<Outcome> outcome;
  };
  // Only the coroutine owns the timer: the writer's thread holds no more than a weak reference,
  // so the timer never ends on that thread, after the io_context it belongs to.
  auto waiting = std::make_shared<Waiting>(shared.executor);
  waiting->wake.expires_after(shared.options.answer_time);
  const Intake copy = intake;
  shared.parts.writer->Submit(std::move(intake), [weak = std::weak_ptr<Waiting>(waiting),
                                                  state = shared.state](Outcome outcome) {
    const std::lock_guard lock(state->mutex);
    if (state->io == nullptr) return;  // the server is gone; nobody waits any more
    asio::post(*state->io, [weak, outcome] {
      if (const std::shared_ptr<Waiting> alive = weak.lock()) {
        alive->outcome = outcome;
        alive->wake.cancel();
      }
    });
  });
  co_await waiting->wake.async_wait(kTuple);  // ends when woken, or at the answer time
  if (waiting->outcome) co_return *waiting->outcome;
  if (Error error = Keep(shared.parts.spool, std::span<const Intake>(&copy, 1))) {
    std::cerr << "trellax-shop: an upload was lost: the store did not answer in time and the "
                 "spool failed ("
              << *error << ")\n";
    co_return Outcome::kFailed;
  }
  co_return Outcome::kKept;
}

template <typename Stream>
asio::awaitable<bool> Answer(Stream& stream, const Shared& shared, unsigned version, int status,
                             bool keep_alive) {
  http::response<http::empty_body> response{static_cast<http::status>(status), version};
  response.keep_alive(keep_alive);
  // A 204 carries no length; every other answer says its body is empty.
  if (status != 204) response.content_length(0);
  Lowest(stream).expires_after(shared.options.head_time);
  auto [error, written] = co_await http::async_write(stream, response, kTuple);
  co_return !error;
}

// Answers a refusal, then reads and drops what the sender still sends before the connection
// closes.
template <typename Stream>
asio::awaitable<void> Refuse(Stream& stream, const Shared& shared, unsigned version, int status) {
  if (!co_await Answer(stream, shared, version, status, false)) co_return;
  beast::error_code ignored;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    // The sender learns at once that nothing more comes.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }
  Lowest(stream).expires_after(
      std::min<std::chrono::milliseconds>(kLingerTime, shared.options.head_time));
  std::array<char, 16 * 1024> sink{};
  for (std::size_t dropped = 0; dropped < kLingerBytes;) {
    auto [error, read] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (error) break;
    dropped += read;
  }
}

// One request: its head, its admission, its body, the writer's outcome. Returns whether the
// connection may carry another request.
template <typename Stream>
asio::awaitable<bool> Exchange(Stream& stream, beast::flat_buffer& buffer, Shared& shared,
                               std::chrono::steady_clock::time_point head_deadline) {
  const ServerOptions& options = shared.options;
  HeadParser head_parser;
  PrepareHeadParser(head_parser);
  Lowest(stream).expires_at(head_deadline);
  auto [head_error, head_read] =
      co_await http::async_read_header(stream, buffer, head_parser, kTuple);
  if (head_error) {
    if (const int status = HeadErrorStatus(head_error); status != 0) {
      co_await Refuse(stream, shared, 11, status);
    }
    co_return false;
  }
  if (!HeadFits(head_read)) {
    co_await Refuse(stream, shared, 11, 431);
    co_return false;
  }
  const http::request_header<>& header = head_parser.get().base();
  const unsigned version = header.version();

  const Admission admission = Admit(HeadOf(header));
  if (admission.status != 0) {
    co_await Refuse(stream, shared, version, admission.status);
    co_return false;
  }
  const std::optional<std::int64_t> shop = shared.parts.keys->ShopOf(admission.key);
  if (!shop) {
    co_await Refuse(stream, shared, version, 401);
    co_return false;
  }
  const auto now = RateLimiter::Clock::now();
  const bool within_key_limit = shared.per_key.Take(std::to_string(*shop), now);
  // Only a report can be an incident's event, which is taken over the limit; a ticket upload
  // over it is refused before its body is read.
  if (!within_key_limit && admission.kind == Upload::kTickets) {
    co_await Refuse(stream, shared, version, 429);
    co_return false;
  }

  if (WantsContinue(header)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Lowest(stream).expires_after(options.head_time);
    auto [error, written] = co_await asio::async_write(
        stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
    if (error) co_return false;
  }
  http::request_parser<http::string_body> body_parser(std::move(head_parser));
  body_parser.body_limit(admission.body_length);
  if (!body_parser.is_done()) {
    Lowest(stream).expires_after(options.body_time);
    auto [body_error, body_read] = co_await http::async_read(stream, buffer, body_parser, kTuple);
    if (body_error) co_return false;  // too slow, cut short or gone: nothing to answer
  }
  const bool keep_alive = body_parser.get().keep_alive();

  Intake intake;
  intake.kind = admission.kind;
  intake.shop_id = *shop;
  intake.received = NowMillis();
  intake.body = std::move(body_parser.get().body());
  intake.digest = DigestOf(intake.body);
  if (intake.kind == Upload::kReport) {
    Result<Report> report = ParseReport(intake.body);
    int refusal = 0;
    if (!report.ok()) {
      refusal = 400;
    } else if (!shared.parts.keys->TokenBelongs(*shop, report.value.token_id)) {
      refusal = 401;  // a key of another shop than the report's
    } else {
      // The shop id ends at the line break, so no two (shop, Mac) pairs share a bucket.
      const bool within_mac_limit =
          within_key_limit &&
          shared.per_mac.Take(std::to_string(*shop) + "\n" + MacKey(report.value), now);
      if (!within_mac_limit) {
        // The first scam event of a Mac is never dropped: it opens an incident or raises the
        // counter of the open one, and nothing else of it is stored.
        if (IncidentFor(report.value.alert)) {
          intake.counter_only = true;
        } else {
          refusal = 429;
        }
      }
    }
    if (refusal != 0) {
      co_await Answer(stream, shared, version, refusal, false);
      co_return false;
    }
    intake.report = std::move(report.value);
  }

  const Outcome outcome = co_await Submitted(shared, std::move(intake));
  const int status = StatusOf(outcome);
  const bool again = keep_alive && status == 204 && !shared.stopping;
  if (!co_await Answer(stream, shared, version, status, again)) co_return false;
  co_return again;
}

// Waits until `deadline` for the first byte of the next request. A connection waiting here holds
// no request, so a stop closes it at once.
template <typename Stream>
asio::awaitable<bool> AwaitRequest(Stream& stream, beast::flat_buffer& buffer, Shared& shared,
                                   std::chrono::steady_clock::time_point deadline) {
  if (buffer.size() > 0) co_return true;  // already sent behind the last one
  if (shared.stopping) co_return false;
  Lowest(stream).expires_at(deadline);
  const auto entry = shared.idle.insert(shared.idle.end(), &Lowest(stream));
  auto [error, read] = co_await stream.async_read_some(buffer.prepare(kMaxHeadBytes), kTuple);
  shared.idle.erase(entry);
  if (error) co_return false;
  buffer.commit(read);
  co_return !shared.stopping;
}

template <typename Stream>
asio::awaitable<void> Converse(Stream& stream, Shared& shared) {
  using Clock = std::chrono::steady_clock;
  beast::flat_buffer buffer;
  // The first request's head is due within the head's time of the connection; a later one's
  // within the head's time of its first byte, which may come after up to the idle time.
  bool first = true;
  Clock::time_point wait_until = Clock::now() + shared.options.head_time;
  while (co_await AwaitRequest(stream, buffer, shared, wait_until)) {
    const Clock::time_point head_deadline =
        first ? wait_until : Clock::now() + shared.options.head_time;
    first = false;
    if (!co_await Exchange(stream, buffer, shared, head_deadline)) break;
    wait_until = Clock::now() + shared.options.idle_time;
  }
}

asio::awaitable<void> PlainSession(tcp::socket socket, Shared& shared) {
  beast::tcp_stream stream(std::move(socket));
  co_await Converse(stream, shared);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> TlsSession(tcp::socket socket, Shared& shared, ssl::context& context) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context);
  Lowest(stream).expires_after(shared.options.head_time);
  auto [error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
  if (error) co_return;
  co_await Converse(stream, shared);
  Lowest(stream).expires_after(
      std::min<std::chrono::milliseconds>(kLingerTime, shared.options.head_time));
  co_await stream.async_shutdown(kTuple);  // a peer that sends no close_notify changes nothing
}

void LogFailure(const std::exception_ptr& failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::cerr << "trellax-shop: a connection failed: " << e.what() << "\n";
  }
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, Shared& shared, ssl::context* tls) {
  const IoExecutor executor = shared.executor;
  IoTimer pause(executor);
  while (!shared.stopping) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error) {
      if (shared.stopping || error == asio::error::operation_aborted) co_return;
      // Out of descriptors or memory: wait for connections to end rather than spin.
      pause.expires_after(100ms);
      co_await pause.async_wait(kTuple);
      continue;
    }
    if (tls != nullptr) {
      asio::co_spawn(executor, TlsSession(std::move(socket), shared, *tls), LogFailure);
    } else {
      asio::co_spawn(executor, PlainSession(std::move(socket), shared), LogFailure);
    }
  }
}

Result<std::unique_ptr<ssl::context>> TlsContext(const ServerOptions& options) {
  using Context = std::unique_ptr<ssl::context>;
  if (options.tls_cert.empty() && options.tls_key.empty()) return Ok<Context>(nullptr);
  if (options.tls_cert.empty() || options.tls_key.empty()) {
    return Fail<Context>("HTTPS needs both a certificate file and a key file");
  }
  auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
  beast::error_code error;
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                           ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                           ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                       error);
  if (!error) context->use_certificate_chain_file(options.tls_cert, error);
  if (error) return Fail<Context>("certificate " + options.tls_cert + ": " + error.message());
  context->use_private_key_file(options.tls_key, ssl::context::pem, error);
  if (error) return Fail<Context>("key " + options.tls_key + ": " + error.message());
  return Ok(std::move(context));
}

Error Bind(asio::io_context& io, tcp::acceptor& acceptor, const ServerOptions& options) {
  const std::string where = options.host + ":" + std::to_string(options.port);
  beast::error_code error;
  tcp::resolver resolver(io);
  const auto found =
      resolver.resolve(options.host, std::to_string(options.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error || found.empty()) {
    return "cannot find " + where + ": " + (error ? error.message() : "no address");
  }
  const tcp::endpoint endpoint = found.begin()->endpoint();
  const auto failed = [&] { return "cannot listen on " + where + ": " + error.message(); };
  if (acceptor.open(endpoint.protocol(), error); error) return failed();
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), error); error) return failed();
  if (acceptor.bind(endpoint, error); error) return failed();
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return failed();
  return std::nullopt;
}

// What a StopHandle reaches: the io_context while Serve runs, nothing after.
}  // namespace

Error Serve(const ServerOptions& options, const ServerParts& parts,
            const std::function<void(std::uint16_t port)>& listening, StopHandle* handle) {
  if (parts.writer == nullptr || parts.keys == nullptr) return "the server has no writer or keys";
  Result<std::unique_ptr<ssl::context>> tls = TlsContext(options);
  if (!tls.ok()) return tls.error;

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  if (Error error = Bind(io, acceptor, options)) return error;
  auto state = std::make_shared<StopState>();
  Shared shared{io.get_executor(),
                state,
                options,
                parts,
                RateLimiter(options.limits.per_key),
                RateLimiter(options.limits.per_mac),
                false,
                {}};
  asio::signal_set signals(io, SIGINT, SIGTERM);

  const auto stop = [&] {
    if (shared.stopping) return;
    shared.stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    // Requests under way finish and are answered; connections between requests close now.
    for (beast::tcp_stream* stream : shared.idle) stream->socket().close(ignored);
  };
  signals.async_wait([&](const beast::error_code& error, int /*signal*/) {
    if (!error) stop();
  });
  {
    const std::lock_guard lock(state->mutex);
    state->io = &io;
    state->stop = stop;
  }
  if (handle != nullptr) {
    handle->stop = [state] {
      const std::lock_guard lock(state->mutex);
      if (state->io != nullptr) asio::post(*state->io, state->stop);
    };
  }
  asio::co_spawn(io, AcceptLoop(acceptor, shared, tls.value.get()), LogFailure);

  beast::error_code ignored;
  if (listening) listening(acceptor.local_endpoint(ignored).port());
  Error failure;
  try {
    io.run();
  } catch (const std::exception& e) {
    failure = std::string("the server stopped: ") + e.what();
  }
  const std::lock_guard lock(state->mutex);
  state->io = nullptr;
  return failure;
}

}  // namespace shop
